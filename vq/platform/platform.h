// Platform layer: the few services of the operating system that the program needs, each behind a
// function that a test can replace (a function seam), so that runs can be made deterministic.
//
//  - console keyboard: a non-blocking poll that consumes one waiting key;
//  - wall-clock time in whole seconds and the process id, for seeding and elapsed times;
//  - the interrupt request (Ctrl-C), which a long computation treats like the Esc key, and the
//    cleanup that an ending signal (a second Ctrl-C, SIGTERM, SIGHUP) runs;
//  - SIGTERM as a stop request, for a run that can stop at a checkpoint;
//  - large pages for big arrays read at random places.
#pragma once

#include <cstdint>

namespace platform {

// Returns the code of a waiting key and consumes it, or -1 when no key is waiting.  Never blocks.
// When standard input is not a terminal (or the process is not in the terminal's foreground group)
// it reports no key and reads nothing.  On a terminal the first poll switches it to non-canonical,
// non-echo mode; ReleaseConsole() (also run at exit) restores the saved mode.
int PollKey();

// Restores the terminal mode saved by the first PollKey(), if it was changed.  Safe to call often.
void ReleaseConsole();

// Wall-clock time in whole seconds since the epoch.
int64_t WallClockSeconds();

// The id of the running process.
int64_t ProcessId();

// Interrupt watch: while armed, the first SIGINT only records a request (TakeInterrupt() then
// returns true once); a second SIGINT restores the terminal and ends the process with the default
// action.  Disarming restores the previous handler.
void ArmInterruptWatch();
void DisarmInterruptWatch();
bool TakeInterrupt();

// SIGTERM as a stop request (a scheduler's time limit sends it before SIGKILL), for a run that
// writes a checkpoint when it stops.  While `on` is set, every later arming of the interrupt watch
// also watches SIGTERM: the first SIGTERM or SIGINT records the request that TakeInterrupt()
// returns, a further one of either ends the process as a second Ctrl-C does.  Outside the watch,
// and while `on` is not set, SIGTERM ends the process as before.
void SetTerminationStop(bool on);
// True once a SIGTERM was taken as the stop request (TakeInterrupt()); it stays true.
bool StoppedByTermination();

// A function that the ending interrupt runs just before the process ends, for example to remove
// unfinished output files; SIGTERM and SIGHUP (where they have their default action) run it too,
// then end the process with their default action.  It runs inside a signal handler, so it may only
// use async-signal-safe calls such as unlink().
using InterruptCleanupFunction = void (*)();
void SetInterruptCleanup(InterruptCleanupFunction function);

// Asks the system to back the whole large pages (2 MiB) inside [begin, begin + bytes) with large
// pages now, keeping their contents (Linux: madvise MADV_HUGEPAGE, then MADV_COLLAPSE where the
// kernel has it): fewer misses of the address translation on arrays of many megabytes read at
// random places.  Memory in the range that was not yet touched is then backed too.  Returns whether
// the system took the request; without large pages it does nothing and returns false.
bool BackWithLargePages(const void* begin, uint64_t bytes);

// Test seams.  Passing nullptr restores the real implementation.
using KeyPollFunction = int (*)();
using SecondsFunction = int64_t (*)();
void SetKeyPollForTesting(KeyPollFunction function);
void SetWallClockForTesting(SecondsFunction function);
void SetProcessIdForTesting(SecondsFunction function);

}  // namespace platform
