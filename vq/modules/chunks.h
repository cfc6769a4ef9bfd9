// How the data-parallel steps over training vectors cut their work: at most kMaxChunks chunks of
// at least kMinGrain items each, so that per-chunk records (counters, partial sums, scratch) fit
// in fixed arrays, and the chunks depend on the number of items alone, never on the threads.
//
// Every step that uses these keeps one plain loop for a single thread and, when Spread() holds,
// computes its per-item results in chunks into arrays prepared before the job, then combines
// them on the calling thread in item or chunk order.  Sums are integers, so the result is the
// same for every thread count.
#pragma once

#include <cstdint>

#include "workers.h"

namespace chunks {

// The most chunks a job over items is cut into.
inline constexpr int64_t kMaxChunks = 64;
// The fewest items of a chunk (the last one may have fewer).
inline constexpr int64_t kMinGrain = 64;

// The items per chunk for count items: at least kMinGrain, and few enough chunks.
inline int64_t Grain(int64_t count) {
  const int64_t even = (count + kMaxChunks - 1) / kMaxChunks;
  return even > kMinGrain ? even : kMinGrain;
}

// The number of chunks of a job over count items.
inline int64_t Count(int64_t count) {
  return platform::ChunkCount(count, Grain(count));
}

// True when a job over count items is worth spreading over threads: more than one thread is set,
// the caller is not itself inside a chunk (a nested job would run on its thread alone, and its
// scratch must not come from the counted allocator there), and there is more than one chunk.
inline bool Spread(int64_t count) {
  return platform::WorkerThreads() > 1 && !platform::InsideChunk() && count > kMinGrain;
}

// Runs body(begin, end, chunk) over [0, count) in the chunks above (see platform::ParallelFor).
template <class Body>
void ForChunks(int64_t count, const Body& body) {
  platform::ParallelFor(count, Grain(count), body);
}

}  // namespace chunks
