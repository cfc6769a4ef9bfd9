// Console interface of the shared modules: information and error messages, the Esc request that
// asks a long computation to stop, the routine that ends the program, and a progress display on
// the error stream.
//
// Fatal errors never travel up the call chain: a routine reports "ERROR: ..." with FatalError(),
// which prints it and ends the program with status -1 at once.
#pragma once

#include <cstdio>

#define VQ_PRINTF_FORMAT(a, b) __attribute__((format(printf, a, b)))

// Formats a message and writes it to the module stream (standard output unless OpenInfoFlow(1)
// chose standard error), then flushes it.  Returns the number of characters written.  Messages of
// any length are written whole.
int PrintMessage(const char* format, ...) VQ_PRINTF_FORMAT(1, 2);

// The same on the program stream (standard output).
int PrintProgramMessage(const char* format, ...) VQ_PRINTF_FORMAT(1, 2);

// Formats a message and writes it to standard error.  Does not end the program.
int ErrorMessage(const char* format, ...) VQ_PRINTF_FORMAT(1, 2);

// The one way to report a fatal error: formats the message ("ERROR: ..." by convention) on
// standard error as ErrorMessage does and ends the program with ExitProcessing(-1).  Allocates
// nothing, so it serves the out-of-memory paths too.
[[noreturn]] void FatalError(const char* format, ...) VQ_PRINTF_FORMAT(1, 2);

// Selects standard error (argument not 0) or standard output for PrintMessage; sets the program
// stream to standard output if it is not set yet.  Returns 0.
int OpenInfoFlow(int toErrorStream);

// Flushes both streams; closes nothing.  Returns 0.
int CloseInfoFlow();

// Returns 1 when the Esc key (code 27) is waiting on the console keyboard, or when an interrupt
// (Ctrl-C) was received since the last call; 0 otherwise.  A waiting key is always consumed.  Never
// blocks.
int ExitRequested();

// Arms and disarms the interrupt watch around a long computation: while armed, a first Ctrl-C is
// reported by ExitRequested() instead of ending the program, and a second one ends it at once.
// Disarming also restores the console mode that polling the keyboard may have changed.
void BeginExitRequestWatch();
void EndExitRequestWatch();

int ExitRequestHonored();
int SetExitRequestHonored(int status);

// The check of standard output at the end of a program: flushes it and, when the flush or any
// earlier write to it failed (a full disk, a closed stream), prints
// "ERROR: Cannot write to standard output: <reason>\n" (without the reason when none is known) on
// standard error and returns -1 in place of a status 0; any other status is returned as it is.  A
// failure is reported once.
int CheckStandardOutput(int status);

// A line that ExitProcessing prints on standard error when it ends the program with a status other
// than 0, after the message of the failure: a hint that holds while a step runs (the text must live
// as long).  nullptr removes it.
void SetFailureNote(const char* note);

// Ends the program at once with the given status (after CheckStandardOutput) through the normal
// process exit, so that buffered output is flushed, the console mode is restored and unfinished
// output files are removed.  Status -1 is seen by a shell as 255.
[[noreturn]] void ExitProcessing(int status);

// Test seam for harnesses that run many inputs in one process: when a hook is set, ExitProcessing
// flushes the streams, restores the console and then calls it with the status instead of ending
// the process.  The hook must not return (a harness throws from it); if it does, the process ends
// as usual.  nullptr removes the hook.  Programs never set it.
using ExitHook = void (*)(int status);
void SetExitHookForTesting(ExitHook hook);

// Seam for a program that embeds the modules (the Python module): while a sink is set,
// PrintMessage, PrintProgramMessage, ErrorMessage and FatalError format their text into a buffer
// on the stack (cut to kMessageSinkTextSize - 1 characters) and hand it to the sink with the
// stream it was meant for (stdout or stderr) in place of writing it; FatalError then ends as
// before.  The sink may not call these routines.  nullptr removes it.
inline constexpr int kMessageSinkTextSize = 4096;
using MessageSink = void (*)(FILE* stream, const char* text);
void SetMessageSink(MessageSink sink);

// True while a sink is set.
bool MessageSinkIsSet();

// The line that a progress display keeps on the terminal (progress.h): while a clear routine is
// registered, PrintMessage, PrintProgramMessage, ErrorMessage, FatalError and ExitProcessing call
// it (once: it is unregistered first) before they write anything, so that the line never mixes
// with other output.  nullptr removes it.
using TerminalLineClear = void (*)(void* context);
void SetTerminalLine(TerminalLineClear clear, void* context);
// Calls the registered clear routine now (and unregisters it): for output that does not pass
// this module (std::printf).
void ClearTerminalLine();

// Progress display on standard error.
int SetProgressVisibility(int visible);
int OpenProgressWindow();
int CloseProgressWindow();
int UpdateProgressBar(long done, long total);
int UpdateFancyProgressBar(long done, long total);
int UpdateProgressLabel(const char* format, ...) VQ_PRINTF_FORMAT(1, 2);
int FreezeProgressBar(int freeze);
