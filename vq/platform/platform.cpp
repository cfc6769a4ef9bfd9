#include "platform.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

KeyPollFunction keyPollOverride = nullptr;
SecondsFunction clockOverride = nullptr;
SecondsFunction pidOverride = nullptr;

// Terminal state saved before the first change; restored on release and at exit.
struct termios savedMode;
volatile sig_atomic_t modeChanged = 0;
bool atexitRegistered = false;

void RestoreMode() {
  if (modeChanged) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    modeChanged = 0;
  }
}

bool InForegroundOfTerminal() {
  if (!isatty(STDIN_FILENO)) return false;
  const pid_t group = tcgetpgrp(STDIN_FILENO);
  return group != -1 && group == getpgrp();
}

bool EnterKeyMode() {
  if (modeChanged) return true;
  if (!InForegroundOfTerminal()) return false;
  struct termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  savedMode = mode;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (!atexitRegistered) {
    std::atexit(RestoreMode);
    atexitRegistered = true;
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return false;
  modeChanged = 1;
  return true;
}

int RealPollKey() {
  if (!EnterKeyMode()) return -1;
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return -1;
  unsigned char key = 0;
  if (read(STDIN_FILENO, &key, 1) != 1) return -1;
  return key;
}

// Interrupt watch.
volatile sig_atomic_t interruptCount = 0;
InterruptCleanupFunction interruptCleanup = nullptr;
volatile sig_atomic_t terminationCount = 0;  // SIGTERMs among the interrupts counted
struct sigaction previousAction;
struct sigaction previousTermAction;
bool armed = false;
bool terminationStop = false;
bool termWatched = false;    // SIGTERM's handler is OnTermination while armed
bool stoppedByTerm = false;  // the request taken was a SIGTERM

// Ends the process as the default action of the signal does, after restoring the terminal and
// running the cleanup.
void EndByInterrupt(int number) {
  RestoreMode();
  if (interruptCleanup) interruptCleanup();
  signal(number, SIG_DFL);
  raise(number);
}

// A termination request (SIGTERM) or a closed terminal (SIGHUP) ends the process at once, as
// before, but no longer without the cleanup.  A signal that is ignored or handled stays so.
void EndTerminationsWithCleanup() {
  for (const int number : {SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction action {};
      action.sa_handler = EndByInterrupt;
      sigemptyset(&action.sa_mask);
      sigaddset(&action.sa_mask, SIGINT);
      sigaddset(&action.sa_mask, SIGTERM);
      sigaddset(&action.sa_mask, SIGHUP);
      sigaction(number, &action, nullptr);
    }
  }
}

// Outside the watch a Ctrl-C still ends the process at once, but once a cleanup is set no longer
// without it (a Ctrl-C while a result is written would leave its temporary file behind).  An
// ignored SIGINT stays ignored.
void EndInterruptsWithCleanup() {
  struct sigaction current {};
  if (interruptCleanup == nullptr || sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction action {};
    action.sa_handler = EndByInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }
}

void OnInterrupt(int signal) {
  if (interruptCount == 0) {
    interruptCount = 1;
    return;
  }
  EndByInterrupt(signal);
}

// A SIGTERM while the watch holds it: the stop request when it is the first signal, the end as a
// second Ctrl-C otherwise.
void OnTermination(int signal) {
  if (interruptCount == 0) {
    terminationCount = 1;
    interruptCount = 1;
    return;
  }
  EndByInterrupt(signal);
}

}  // namespace

int PollKey() {
  return keyPollOverride ? keyPollOverride() : RealPollKey();
}

void ReleaseConsole() {
  RestoreMode();
}

int64_t WallClockSeconds() {
  return clockOverride ? clockOverride() : static_cast<int64_t>(std::time(nullptr));
}

int64_t ProcessId() {
  return pidOverride ? pidOverride() : static_cast<int64_t>(getpid());
}

void ArmInterruptWatch() {
  if (armed) return;
  interruptCount = 0;
  terminationCount = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousAction);
  termWatched = false;
  if (terminationStop) {
    // A SIGTERM that is ignored stays so.
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) == 0 &&
        ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN)) {
      struct sigaction term {};
      term.sa_handler = OnTermination;
      sigemptyset(&term.sa_mask);
      sigaddset(&term.sa_mask, SIGINT);
      term.sa_flags = SA_RESTART;
      termWatched = sigaction(SIGTERM, &term, &previousTermAction) == 0;
    }
  }
  armed = true;
}

void DisarmInterruptWatch() {
  if (!armed) return;
  sigaction(SIGINT, &previousAction, nullptr);
  if (termWatched) sigaction(SIGTERM, &previousTermAction, nullptr);
  termWatched = false;
  armed = false;
  EndInterruptsWithCleanup();
}

bool TakeInterrupt() {
  if (interruptCount == 1) {
    interruptCount = 2;  // the request is taken; a further SIGINT ends the process
    stoppedByTerm = terminationCount != 0;
    return true;
  }
  return false;
}

void SetTerminationStop(bool on) {
  terminationStop = on;
}

bool StoppedByTermination() {
  return stoppedByTerm;
}

void SetInterruptCleanup(InterruptCleanupFunction function) {
  interruptCleanup = function;
  if (!armed) EndInterruptsWithCleanup();
  if (function != nullptr) EndTerminationsWithCleanup();
}

void SetKeyPollForTesting(KeyPollFunction function) {
  keyPollOverride = function;
}
void SetWallClockForTesting(SecondsFunction function) {
  clockOverride = function;
}
void SetProcessIdForTesting(SecondsFunction function) {
  pidOverride = function;
}

bool BackWithLargePages(const void* begin, uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLargePage = uintptr_t{1} << 21;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(kLargePage - 1);
  if (begin == nullptr || to <= from) return false;
  void* const start = reinterpret_cast<void*>(from);
  const std::size_t length = to - from;
  if (madvise(start, length, MADV_HUGEPAGE) != 0) return false;
#if !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25  // Linux 6.1 and later; older kernels refuse it
#endif
  // The pages already touched are made large now, not by the kernel's slow background scan.
  madvise(start, length, MADV_COLLAPSE);
  return true;
#else
  (void)begin;
  (void)bytes;
  return false;
#endif
}

}  // namespace platform
