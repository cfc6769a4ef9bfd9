// Counted allocator.  Every block of the program goes through allocatememory() and deallocate(),
// so the program knows at every moment how many bytes and blocks are outstanding; checkmemory() at
// the end of a run turns any leak into a failed run.
//
// Each block is preceded by a hidden header, as large as the strictest fundamental alignment, that
// holds the requested size; callers never see it and every block stays aligned for any type.
// Counters are 64-bit so that blocks and totals above 4 GiB are counted correctly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

struct MemoryCounters {
  uint64_t allocated;     // bytes currently allocated (requested sizes, headers not counted)
  uint64_t maxallocated;  // the largest value that allocated has reached
  uint64_t nallocated;    // successful allocatememory() calls
  uint64_t ndeallocated;  // deallocate() calls with a non-null pointer
};

// Returns a block of size bytes (contents undefined).  The tags name the calling module and line
// and appear only in the out-of-memory message.  When memory runs out it prints that message (put
// together without allocating anything) and ends the program: with status 1 if nothing else is
// allocated, else with the memory report and status -1.  Never returns null.
void* allocatememory(std::size_t size, const char* moduleTag, int lineTag);

// Releases a block from allocatememory(); a null pointer is ignored and not counted.
void deallocate(void* block);

// Returns quietly when every allocation has been released; otherwise prints
// "Memory handling stinks:", the report, and ends the program with status -1.
void checkmemory();

// Prints the counters on standard error; returns the number of characters written.
int memoryreport();

MemoryCounters GetMemoryCounters();

// Ends the program as allocatememory() does when memory runs out, for a request of the standard
// library's allocator that failed (operator new, a growing string or vector): prints
// "\nallocate: Out of memory in the standard library.\n", then ends with status 1 if nothing is
// allocated, else with the memory report and status -1.  Allocates nothing.
[[noreturn]] void OutOfMemoryInLibrary();

// Test seam: after `count` further successful allocations the next one fails as if the system had
// no memory left.  A negative count (the default) never fails.
void SetAllocationFailureCountdown(int64_t count);

// Test seam: called when the failure set above happens, before the out-of-memory message, so that
// a test can make the rest of the heap fail from there on as well, as it does when the system has
// no memory left.  nullptr removes it.
void SetAllocationFailureHookForTesting(void (*hook)());

// Typed allocation of `count` elements of T, with the size product checked for overflow (an
// impossible size is treated as exhausted memory).
void* allocatememoryarray(std::size_t count, std::size_t elementSize, const char* moduleTag,
                          int lineTag);

template <class T>
T* allocatearray(std::size_t count, const char* moduleTag, int lineTag) {
  return static_cast<T*>(allocatememoryarray(count, sizeof(T), moduleTag, lineTag));
}
