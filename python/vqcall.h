// The frame of every call from Python into the library.  The library ends the process on a fatal
// error (ExitProcessing) and writes its messages to the console; inside the frame a fatal error
// becomes a Python exception instead, and the messages go where the caller asks:
//
//  - the GIL is released and the library lock held (the modules keep their settings in static
//    records, so one call runs at a time);
//  - every counted block and every stream that the call creates is noted (the module is linked
//    with --wrap for the allocator and for fopen, fdopen and fclose); after a fatal error they are
//    released and closed (an unfinished output file is discarded), so the allocator's counters
//    are back where they were before the call;
//  - the text of "ERROR: ..." messages is kept for the exception: ValueError with that text, or
//    MemoryError when the counted allocator ran out of memory;
//  - standard output of the library is caught in memory and, with verbose, passed on to Python's
//    sys.stdout, as are its messages.  The search runs at quiet level 4, whose progress lines
//    ("%3i: best=%9.4f  curr=%9.4f  (%c)" and the elapsed time) carry the accepted mark: each
//    one goes to the callback and to the trace, and verbose shows it as the line of level 2
//    ("%3i: %9.4f "), so that what is printed is what tovek prints.  The C stream stdout of the
//    process is the one swapped, so what other threads print through it during the call is caught
//    too (Python's own sys.stdout is not affected);
//  - the console keyboard is not polled (the interpreter owns it): the search stops early only on
//    Ctrl-C, or when the callback raised an exception.  The search holds SIGINT while it runs, as
//    in the program: a first Ctrl-C stops it after the iteration, a second one ends the process;
//  - a call from inside a call on the same thread (from the callback, or from a stream that the
//    verbose output writes to) raises RuntimeError at once: it would wait for the library lock
//    that its own thread holds.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vqpy {

// What one call wants from the frame.
struct CallSettings {
  bool Verbose = false;        // pass the library's output on to sys.stdout and sys.stderr
  pybind11::object Callback;   // callback(iteration, error) of the search, or None
  bool ParseProgress = false;  // read the search's progress lines (quiet level 4)
  bool KeepTrace = false;      // keep one TraceRow per progress line
};

// One iteration of the search as its progress line shows it.
struct TraceRow {
  int32_t Iteration;
  double Seconds;  // since MarkSearchStart (or the start of the call)
  double Error;    // the best error per element, as printed
  bool Accepted;   // the trial of this iteration was kept
};

// What the frame saw during the call.
struct CallReport {
  int32_t LastIteration = -1;  // the last progress line's iteration (-1: none)
  double LastError = 0.0;      // and its error
  bool StoppedByCallback = false;
  std::vector<TraceRow> Trace;  // with KeepTrace
};

// Runs body under the frame (the GIL must be held on entry; it is held again on return) and
// returns what it saw, in *report as well when given (also when the call raises).  A fatal error
// raises ValueError or MemoryError; an exception of the callback is raised after body has
// returned.  A call that ends normally but leaves a counted block allocated raises RuntimeError.
CallReport RunLibraryCall(const CallSettings& settings, const std::function<void()>& body,
                          CallReport* report = nullptr);

// Makes the next stop request of the frame true (ExitRequested sees Esc): for body when it must
// stop the search itself.
void RequestStop();

// Notes that the search starts now: the trace counts its seconds from here.
void MarkSearchStart();

}  // namespace vqpy
