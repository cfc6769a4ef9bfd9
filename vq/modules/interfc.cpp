#include "interfc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
MessageSink messageSink = nullptr;
const char* failureNote = nullptr;
// The terminal's progress line: it is the terminal's, one for the process (SetTerminalLine).
TerminalLineClear terminalLineClear = nullptr;
void* terminalLineContext = nullptr;

// The error of the last failed write to standard output through this module (0: none).  The
// check at exit names it when the failed flush there has none of its own.
int standardOutputError = 0;

// Formats straight into the stream: the C library formats these conversions without the heap, so
// a message can be printed when memory has run out.  Messages of any length are written whole.
// With a sink, the text goes to the sink instead (SetMessageSink).
int Write(FILE* stream, const char* format, va_list args) {
  ClearTerminalLine();
  if (messageSink != nullptr) {
    char text[kMessageSinkTextSize];
    const int length = std::vsnprintf(text, sizeof text, format, args);
    messageSink(stream, text);
    return length < 0 ? 0 : length;
  }
  const int written = std::vfprintf(stream, format, args);
  return written < 0 ? 0 : written;
}

// Flushes a stream and notes a failure on standard output.
void Flush(FILE* stream) {
  if (std::fflush(stream) != 0 && stream == stdout) standardOutputError = errno;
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
  if (moduleInfoFlow == nullptr) OpenInfoFlow(0);
  va_list args;
  va_start(args, format);
  const int written = Write(moduleInfoFlow, format, args);
  va_end(args);
  Flush(moduleInfoFlow);
  return written;
}

int PrintProgramMessage(const char* format, ...) {
  if (programInfoFlow == nullptr) OpenInfoFlow(0);
  va_list args;
  va_start(args, format);
  const int written = Write(programInfoFlow, format, args);
  va_end(args);
  Flush(programInfoFlow);
  return written;
}

int ErrorMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = Write(stderr, format, args);
  va_end(args);
  return written;
}

void FatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, format, args);
  va_end(args);
  ExitProcessing(-1);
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

int CheckStandardOutput(int status) {
  const bool flushFailed = std::fflush(stdout) != 0;
  const int error = flushFailed ? errno : standardOutputError;
  if (!flushFailed && !std::ferror(stdout)) return status;
  if (error != 0) {
    ErrorMessage("ERROR: Cannot write to standard output: %s\n", std::strerror(error));
  } else {
    ErrorMessage("ERROR: Cannot write to standard output.\n");
  }
  // Reported once, also when the program ends through ExitProcessing afterwards.
  std::clearerr(stdout);
  standardOutputError = 0;
  return status == 0 ? -1 : status;
}

void SetFailureNote(const char* note) {
  failureNote = note;
}

void ExitProcessing(int status) {
  ClearTerminalLine();
  if (status != 0 && failureNote != nullptr) std::fputs(failureNote, stderr);
  failureNote = nullptr;  // a harness that goes on after the hook starts without it
  status = CheckStandardOutput(status);
  std::fflush(stderr);
  platform::ReleaseConsole();
  if (exitHook != nullptr) exitHook(status);
  std::exit(status);
}

void SetExitHookForTesting(ExitHook hook) {
  exitHook = hook;
}

void SetMessageSink(MessageSink sink) {
  messageSink = sink;
}

bool MessageSinkIsSet() {
  return messageSink != nullptr;
}

void SetTerminalLine(TerminalLineClear clear, void* context) {
  terminalLineClear = clear;
  terminalLineContext = context;
}

void ClearTerminalLine() {
  if (terminalLineClear == nullptr) return;
  const TerminalLineClear clear = terminalLineClear;
  terminalLineClear = nullptr;
  clear(terminalLineContext);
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
  std::fprintf(stderr, "\r%70s\r", "");
  va_list args;
  va_start(args, format);
  const int written = Write(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "%12s", "");
  std::fflush(stderr);
  return written;
}

int FreezeProgressBar(int freeze) {
  showProgressBar = freeze ? 0 : 1;
  return freeze;
}
