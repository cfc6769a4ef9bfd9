// Worker threads for exact data-parallel work: the number of processors the process may use, and
// one pool of threads that runs the numbered chunks of a job, the calling thread among them.
//
// Results never depend on the number of threads: a job is cut into chunks by the size of the data,
// not by the number of threads, every chunk writes only its own outputs, and the caller combines
// them in chunk order after RunChunks() returns.  Which thread runs a chunk is left open.
//
// A chunk must not allocate from the counted allocator, print, or end the program (the allocator's
// counters and the exit path belong to the calling thread); the caller prepares every buffer first.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The number of processors this process may run on: the size of its CPU affinity mask (so that
// taskset and container limits count), at least 1.
int32_t AvailableProcessorCount();

// The largest number of threads a pool may have.
inline constexpr int32_t kMaxWorkerThreads = 1024;

// Sets how many threads later jobs may use, the calling thread included: 0 means
// AvailableProcessorCount(), other values are clamped to 1..kMaxWorkerThreads.  Returns the count
// now in effect.  The default is 1.  Call it between jobs, never from inside a chunk.
int32_t SetWorkerThreads(int32_t requested);

// The count set by SetWorkerThreads (1 before any call).
int32_t WorkerThreads();

// True on a thread while it runs a chunk of a job: a job started there runs on that thread alone.
bool InsideChunk();

// Runs body(chunk) once for every chunk in 0..chunks-1 and returns when all have run.  With one
// thread, or from inside a chunk (jobs do not nest), the chunks run on the calling thread in
// increasing order; otherwise the pool's threads and the caller take them in increasing order as
// each becomes free.  body must not throw.
void RunChunks(int64_t chunks, const std::function<void(int64_t chunk)>& body);

// Runs helper(h) on threads of their own for h in 0..started-1, where `started` is how many of the
// `helpers` threads asked for the system gave (it may give none), while the calling thread runs
// caller(started); returns when all have returned.  Unlike the chunks of RunChunks these run at
// once, so they may wait for one another.  Jobs that a helper starts run on its own thread, as
// from inside a chunk; the rules of a chunk hold for the helpers.  Neither body may throw.
void RunAlongside(int32_t helpers, const std::function<void(int32_t helper)>& helper,
                  const std::function<void(int32_t started)>& caller);

// The chunks of `count` items in chunks of `grain` (at least 1) items: the number of chunks and
// the item range of one.
inline int64_t ChunkCount(int64_t count, int64_t grain) {
  return count <= 0 ? 0 : (count + grain - 1) / grain;
}
inline void ChunkRange(int64_t chunk, int64_t count, int64_t grain, int64_t& begin, int64_t& end) {
  begin = chunk * grain;
  end = begin + grain < count ? begin + grain : count;
}

// Runs body(begin, end, chunk) over [0, count) cut into chunks of `grain` items, as RunChunks.
template <class Body>
void ParallelFor(int64_t count, int64_t grain, const Body& body) {
  RunChunks(ChunkCount(count, grain), [&](int64_t chunk) {
    int64_t begin = 0;
    int64_t end = 0;
    ChunkRange(chunk, count, grain, begin, end);
    body(begin, end, chunk);
  });
}

}  // namespace platform
