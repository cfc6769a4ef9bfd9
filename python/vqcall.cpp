// The frame of every call from Python into the library (see vqcall.h).
#include "vqcall.h"

#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "platform.h"

namespace py = pybind11;

// The real routines behind the linker's --wrap (mangled names of the counted allocator).
extern "C" {
void* __real__Z14allocatememorymPKci(std::size_t size, const char* moduleTag, int lineTag);
void* __real__Z19allocatememoryarraymmPKci(std::size_t count, std::size_t elementSize,
                                           const char* moduleTag, int lineTag);
void __real__Z10deallocatePv(void* block);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fdopen(int descriptor, const char* mode);
int __real_fclose(FILE* file);
}

namespace vqpy {
namespace {

// Thrown by the exit hook: the library has ended the call.
struct FatalExit {
  int status;
  bool outOfMemory;
};

// The state of the call in progress (null between calls); the library lock guards it.
struct ActiveCall {
  const CallSettings* settings;
  CallReport report;
  std::unordered_set<void*> blocks;
  std::unordered_set<FILE*> streams;
  std::string errors;        // the text written to standard error
  char* captured = nullptr;  // standard output of the library (open_memstream)
  std::size_t capturedLength = 0;
  std::size_t forwarded = 0;  // bytes of it passed on already
  FILE* capture = nullptr;
  bool stopRequested = false;
  bool dropElapsed = false;  // the elapsed time after a progress line of level 4 is not shown
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  PyObject* errorType = nullptr;  // an exception of the callback, fetched
  PyObject* errorValue = nullptr;
  PyObject* errorTrace = nullptr;
};

ActiveCall* active = nullptr;
std::mutex libraryLock;
// The thread that holds libraryLock (no thread between calls).
std::atomic<std::thread::id> lockOwner{};
// The tables of blocks and streams, for the case that a worker thread of the search allocates.
std::mutex tableLock;

[[noreturn]] void ThrowExit(int status) {
  throw FatalExit{status, false};
}

int PollStop() {
  return active != nullptr && active->stopRequested ? 27 : -1;
}

void WriteToPython(const char* streamName, const char* text, std::size_t length) {
  if (length == 0) return;
  py::object stream = py::module_::import("sys").attr(streamName);
  if (stream.is_none()) return;
  stream.attr("write")(py::str(text, length));
  stream.attr("flush")();
}

// Passes on what the library wrote to standard output since the last time (GIL held).
void ForwardCaptured(ActiveCall& call) {
  if (call.capture == nullptr) return;
  std::fflush(call.capture);
  if (call.capturedLength > call.forwarded) {
    WriteToPython("stdout", call.captured + call.forwarded, call.capturedLength - call.forwarded);
    call.forwarded = call.capturedLength;
  }
}

// The message sink of interfc: runs on the calling thread, without the GIL.
void Sink(FILE* stream, const char* text) {
  ActiveCall& call = *active;
  try {
    if (stream == stderr) {
      call.errors += text;
      if (call.settings->Verbose) {
        py::gil_scoped_acquire gil;
        ForwardCaptured(call);
        WriteToPython("stderr", text, std::strlen(text));
      }
      return;
    }
    if (call.dropElapsed) {
      // "  %li:%02li:%02li\n", the rest of the progress line.
      call.dropElapsed = false;
      if (text[0] == ' ' && std::strchr(text, ':') != nullptr) return;
    }
    int iteration = 0;
    double error = 0.0;
    double current = 0.0;
    char mark = 0;
    // "%3i: best=%9.4f  curr=%9.4f  (%c)", the progress line of quiet level 4.
    const char* best = std::strstr(text, ": best=");
    const bool progress =
        call.settings->ParseProgress && best != nullptr &&
        std::sscanf(text, "%d: best=%lf curr=%lf (%c)", &iteration, &error, &current, &mark) == 4;
    std::string shown;
    if (progress) {
      call.dropElapsed = true;
      call.report.LastIteration = iteration;
      call.report.LastError = error;
      if (call.settings->KeepTrace) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - call.start;
        call.report.Trace.push_back(TraceRow{iteration, spent.count(), error, mark == '+'});
      }
      // The line of quiet level 2 with the same figures: "%3i: %9.4f \n".
      const char* figure = best + 7;
      const char* figureEnd = std::strstr(figure, "  curr=");
      shown = std::string(text, best + 1) + " " + std::string(figure, figureEnd) + " \n";
      text = shown.c_str();
    }
    const bool toCallback = progress && !call.settings->Callback.is_none() && !call.stopRequested;
    if (!call.settings->Verbose && !toCallback) return;
    py::gil_scoped_acquire gil;
    if (call.settings->Verbose) {
      ForwardCaptured(call);
      WriteToPython("stdout", text, std::strlen(text));
    }
    if (toCallback) {
      try {
        call.settings->Callback(iteration, error);
      } catch (py::error_already_set& raised) {
        raised.restore();
        PyErr_Fetch(&call.errorType, &call.errorValue, &call.errorTrace);
        call.stopRequested = true;
        call.report.StoppedByCallback = true;
      }
    }
  } catch (...) {
    // A failure to pass a message on (no memory for the text) loses the message only.
  }
}

void* Record(void* block) {
  if (active != nullptr && block != nullptr) {
    std::lock_guard<std::mutex> lock(tableLock);
    try {
      active->blocks.insert(block);
    } catch (const std::bad_alloc&) {
      __real__Z10deallocatePv(block);
      throw;
    }
  }
  return block;
}

FILE* RecordStream(FILE* file) {
  if (active != nullptr && file != nullptr) {
    std::lock_guard<std::mutex> lock(tableLock);
    active->streams.insert(file);
  }
  return file;
}

// The allocator ends the call only when memory has run out; its message is among the errors.
[[noreturn]] void NoteOutOfMemory(FatalExit& exit) {
  exit.outOfMemory = true;
  throw;
}

uint64_t BlocksHeld(const MemoryCounters& counters) {
  return counters.nallocated - counters.ndeallocated;
}

}  // namespace

void RequestStop() {
  if (active != nullptr) active->stopRequested = true;
}

void MarkSearchStart() {
  if (active != nullptr) active->start = std::chrono::steady_clock::now();
}

CallReport RunLibraryCall(const CallSettings& settings, const std::function<void()>& body,
                          CallReport* report) {
  // A Ctrl-C that came before the call is raised now, not after a long search.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (lockOwner.load() == std::this_thread::get_id()) {
    throw std::runtime_error(
        "vq: the module was called from inside one of its own calls (a callback of fit or a "
        "stream of its verbose output); that call cannot start before the one in progress ends: "
        "keep what you need in the callback and call vq after fit returns");
  }
  ActiveCall call;
  call.settings = &settings;
  bool fatal = false;
  bool outOfMemory = false;
  bool libraryBadAlloc = false;
  uint64_t leftBlocks = 0;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(libraryLock);
    lockOwner.store(std::this_thread::get_id());
    const MemoryCounters start = GetMemoryCounters();
    call.capture = open_memstream(&call.captured, &call.capturedLength);
    std::fflush(stdout);
    FILE* const savedStdout = stdout;
    if (call.capture != nullptr) stdout = call.capture;
    active = &call;
    SetExitHookForTesting(ThrowExit);
    SetMessageSink(Sink);
    platform::SetKeyPollForTesting(PollStop);
    try {
      body();
    } catch (const FatalExit& exit) {
      fatal = true;
      outOfMemory = exit.outOfMemory;
    } catch (const std::bad_alloc&) {
      fatal = true;
      outOfMemory = true;
      libraryBadAlloc = true;
    }
    platform::SetKeyPollForTesting(nullptr);
    SetMessageSink(nullptr);
    SetExitHookForTesting(nullptr);
    std::fflush(stdout);
    stdout = savedStdout;
    if (fatal) {
      // What the end of the process would have done: the interrupt watch is disarmed, unfinished
      // outputs are discarded, inputs closed, and the blocks are gone.  The blocks that the
      // discards release leave the table on the way.
      EndExitRequestWatch();
      const std::unordered_set<FILE*> open = call.streams;
      for (FILE* file : open) FileDiscard(file);
      const std::unordered_set<void*> left = call.blocks;
      for (void* block : left) {
        if (call.blocks.count(block) != 0) __real__Z10deallocatePv(block);
      }
    }
    active = nullptr;
    const MemoryCounters end = GetMemoryCounters();
    leftBlocks = BlocksHeld(end) > BlocksHeld(start) ? BlocksHeld(end) - BlocksHeld(start) : 0;
    if (end.allocated != start.allocated && leftBlocks == 0) leftBlocks = 1;
    lockOwner.store(std::thread::id{});
  }
  if (report != nullptr) *report = call.report;
  if (settings.Verbose) ForwardCaptured(call);
  if (call.capture != nullptr) {
    __real_fclose(call.capture);
    std::free(call.captured);
  }
  if (call.errorType != nullptr) {
    PyErr_Restore(call.errorType, call.errorValue, call.errorTrace);
    throw py::error_already_set();
  }
  std::string message = call.errors;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  while (!message.empty() && message.front() == '\n') message.erase(0, 1);
  if (fatal && outOfMemory) {
    if (libraryBadAlloc) throw std::bad_alloc();
    // The first line of the allocator's message ("allocate: Out of memory in file ..."); the
    // memory report that may follow it is left out.
    const std::string line = message.substr(0, message.find('\n'));
    PyErr_SetString(PyExc_MemoryError, line.empty() ? "Out of memory" : line.c_str());
    throw py::error_already_set();
  }
  if (fatal) {
    if (message.empty()) message = "ERROR: the library ended the call";
    throw py::value_error(message);
  }
  if (leftBlocks != 0) {
    throw std::runtime_error("vq: " + std::to_string(leftBlocks) +
                             " counted blocks are still allocated after the call");
  }
  return call.report;
}

}  // namespace vqpy

using vqpy::active;

extern "C" {
void* __wrap__Z14allocatememorymPKci(std::size_t size, const char* moduleTag, int lineTag) {
  try {
    return vqpy::Record(__real__Z14allocatememorymPKci(size, moduleTag, lineTag));
  } catch (vqpy::FatalExit& exit) {
    vqpy::NoteOutOfMemory(exit);
  }
}
void* __wrap__Z19allocatememoryarraymmPKci(std::size_t count, std::size_t elementSize,
                                           const char* moduleTag, int lineTag) {
  try {
    return vqpy::Record(
        __real__Z19allocatememoryarraymmPKci(count, elementSize, moduleTag, lineTag));
  } catch (vqpy::FatalExit& exit) {
    vqpy::NoteOutOfMemory(exit);
  }
}
void __wrap__Z10deallocatePv(void* block) {
  if (active != nullptr) {
    std::lock_guard<std::mutex> lock(vqpy::tableLock);
    active->blocks.erase(block);
  }
  __real__Z10deallocatePv(block);
}
FILE* __wrap_fopen(const char* path, const char* mode) {
  return vqpy::RecordStream(__real_fopen(path, mode));
}
FILE* __wrap_fdopen(int descriptor, const char* mode) {
  return vqpy::RecordStream(__real_fdopen(descriptor, mode));
}
int __wrap_fclose(FILE* file) {
  if (active != nullptr) {
    std::lock_guard<std::mutex> lock(vqpy::tableLock);
    active->streams.erase(file);
  }
  return __real_fclose(file);
}
}
