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
//    sys.stdout, as are its messages; progress lines of the search ("%3i: %9.4f") go to the
//    callback.  The C stream stdout of the process is the one swapped, so what other threads
//    print through it during the call is caught too (Python's own sys.stdout is not affected);
//  - the console keyboard is not polled (the interpreter owns it): the search stops early only on
//    Ctrl-C, or when the callback raised an exception.  The search holds SIGINT while it runs, as
//    in the program: a first Ctrl-C stops it after the iteration, a second one ends the process.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vqpy {

// What one call wants from the frame.
struct CallSettings {
  bool Verbose = false;        // pass the library's output on to sys.stdout and sys.stderr
  pybind11::object Callback;   // callback(iteration, error) of the search, or None
  bool ParseProgress = false;  // read the search's progress lines
};

// What the frame saw during the call.
struct CallReport {
  int32_t LastIteration = -1;  // the last progress line's iteration (-1: none)
  double LastError = 0.0;      // and its error
  bool StoppedByCallback = false;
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

}  // namespace vqpy
