#include "interfc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"

namespace {

FILE* moduleInfoFlow = nullptr;
FILE* programInfoFlow = nullptr;
int showProgress = 1;
int showProgressBar = 1;
int progressCreated = 0;
int exitRequestHonoredStatus = 0;
int spinnerState = 0;
ExitHook exitHook = nullptr;

constexpr int kMessageBuffer = 256;
constexpr int kErrorBuffer = 1024;

// Formats into a buffer of the given size, growing it when the text does not fit, so that no
// message is ever cut.
template <int BufferSize>
std::string Format(const char* format, va_list args) {
  char buffer[BufferSize];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(buffer, sizeof buffer, format, args);
  std::string text;
  if (needed < 0) {
    va_end(copy);
    return text;
  }
  if (needed < BufferSize) {
    text.assign(buffer, static_cast<std::size_t>(needed));
  } else {
    text.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, copy);
    text.resize(static_cast<std::size_t>(needed));
  }
  va_end(copy);
  return text;
}

int Write(FILE* stream, const std::string& text) {
  return static_cast<int>(std::fwrite(text.data(), 1, text.size(), stream));
}

}  // namespace

int OpenInfoFlow(int toErrorStream) {
  moduleInfoFlow = toErrorStream ? stderr : stdout;
  if (programInfoFlow == nullptr) programInfoFlow = stdout;
  return 0;
}

int CloseInfoFlow() {
  if (moduleInfoFlow) std::fflush(moduleInfoFlow);
  if (programInfoFlow) std::fflush(programInfoFlow);
  return 0;
}

int PrintMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format<kMessageBuffer>(format, args);
  va_end(args);
  if (moduleInfoFlow == nullptr) OpenInfoFlow(0);
  const int written = Write(moduleInfoFlow, text);
  std::fflush(moduleInfoFlow);
  return written;
}

int PrintProgramMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format<kMessageBuffer>(format, args);
  va_end(args);
  if (programInfoFlow == nullptr) OpenInfoFlow(0);
  const int written = Write(programInfoFlow, text);
  std::fflush(programInfoFlow);
  return written;
}

int ErrorMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format<kErrorBuffer>(format, args);
  va_end(args);
  return Write(stderr, text);
}

int ExitRequested() {
  if (platform::TakeInterrupt()) return 1;
  const int key = platform::PollKey();
  return key == 27 ? 1 : 0;
}

void BeginExitRequestWatch() {
  platform::ArmInterruptWatch();
}

void EndExitRequestWatch() {
  platform::DisarmInterruptWatch();
  platform::ReleaseConsole();
}

int ExitRequestHonored() {
  return exitRequestHonoredStatus;
}

int SetExitRequestHonored(int status) {
  exitRequestHonoredStatus = status;
  return exitRequestHonoredStatus;
}

void ExitProcessing(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::ReleaseConsole();
  if (exitHook != nullptr) exitHook(status);
  std::exit(status);
}

void SetExitHookForTesting(ExitHook hook) {
  exitHook = hook;
}

int SetProgressVisibility(int visible) {
  showProgress = visible;
  return visible;
}

int OpenProgressWindow() {
  if (showProgress && !progressCreated) {
    progressCreated = 1;
    std::fflush(stderr);
  }
  return 0;
}

int CloseProgressWindow() {
  if (showProgress && progressCreated) {
    UpdateProgressLabel("%s", "");
    std::fputs("\r", stderr);
    std::fflush(stderr);
  }
  progressCreated = 0;
  return 0;
}

namespace {
constexpr const char* kBackspaces = "\b\b\b\b\b\b\b\b\b\b\b\b";
}

int UpdateProgressBar(long done, long total) {
  if (showProgress && showProgressBar && total != 0) {
    std::fprintf(stderr, "%s%3i %% done  ", kBackspaces, static_cast<int>(done * 100 / total));
    std::fflush(stderr);
  }
  return 0;
}

int UpdateFancyProgressBar(long done, long total) {
  static const char spinner[4] = {'-', '\\', '|', '/'};
  if (showProgress && showProgressBar) {
    if (total == 0) {
      std::fprintf(stderr, "%s stage complete", kBackspaces);
    } else if (done == 0) {
      std::fprintf(stderr, "%s wait ...     ", kBackspaces);
    } else {
      std::fprintf(stderr, "%s%c)%3i %% done", kBackspaces, spinner[spinnerState],
                   static_cast<int>(done * 100 / total));
      spinnerState = (spinnerState + 1) % 4;
      std::fflush(stderr);
    }
  }
  return 0;
}

int UpdateProgressLabel(const char* format, ...) {
  if (!progressCreated) return 0;
  va_list args;
  va_start(args, format);
  const std::string label = Format<kMessageBuffer>(format, args);
  va_end(args);
  std::fprintf(stderr, "\r%70s\r", "");
  const int written = Write(stderr, label);
  std::fprintf(stderr, "%12s", "");
  std::fflush(stderr);
  return written;
}

int FreezeProgressBar(int freeze) {
  showProgressBar = freeze ? 0 : 1;
  return freeze;
}
