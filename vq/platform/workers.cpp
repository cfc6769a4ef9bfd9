// Worker threads: the processor count from the affinity mask, and the pool behind RunChunks.
//
// The pool's helper threads are made on first need and live until the process ends; they wait for
// a job between jobs.  A job is published under the pool's lock with a new generation number; each
// helper whose index is below the job's helper count takes chunks from a shared counter until none
// is left, then reports itself done.  The pool record is never destroyed, so a program may end
// (also from a fatal error) while helpers wait.
#include "workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// A job's generation word: its sequence number above the count of the helpers taking part, so
// that a helper learns both from one load.
constexpr int kHelperBits = 11;
static_assert((int64_t{1} << kHelperBits) > kMaxWorkerThreads);

// How long a helper (and the caller) looks for the next job (the end of the job) before it sleeps:
// jobs of a trial follow one another within microseconds, and a wake from the lock costs more.
// Only while the job's threads fit the processors the process may run on: with more threads than
// processors a looking thread would take the time of one that works.
constexpr int32_t kSpinRounds = 1 << 14;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Pool {
  std::mutex Lock;
  std::condition_variable Start;
  std::condition_variable Done;
  int32_t HelperCount = 0;  // helper threads made so far
  int32_t Sleeping = 0;     // helpers waiting on Start (under Lock)
  // The job in progress (valid while Busy > 0): written before Generation is published.
  const std::function<void(int64_t)>* Body = nullptr;
  int64_t Chunks = 0;
  std::atomic<int64_t> Next{0};
  std::atomic<int32_t> Busy{0};  // helpers taking part that are not done yet
  // The rounds of looking before sleeping, set by each job (kSpinRounds or 0), and the processors
  // the process may run on, measured once when the pool is made (not by a system call per job).
  std::atomic<int32_t> SpinRounds{0};
  const int32_t Processors = AvailableProcessorCount();
  std::atomic<uint64_t> Generation{0};
};

Pool& ThePool() {
  static Pool* const pool = new Pool;  // never destroyed: helpers may outlive static destruction
  return *pool;
}

// The thread count of later jobs.  Set by the program before its work; read by the caller only.
int32_t threadsInUse = 1;

thread_local bool insideChunk = false;

void TakeChunks(Pool& pool, const std::function<void(int64_t)>& body, int64_t chunks) {
  insideChunk = true;
  for (;;) {
    const int64_t chunk = pool.Next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks) break;
    body(chunk);
  }
  insideChunk = false;
}

void HelperLoop(Pool* pool, int32_t index) {
  uint64_t seen = 0;
  for (;;) {
    uint64_t generation = pool->Generation.load(std::memory_order_acquire);
    const int32_t rounds = pool->SpinRounds.load(std::memory_order_relaxed);
    for (int32_t round = 0; generation == seen && round < rounds; ++round) {
      Pause();
      generation = pool->Generation.load(std::memory_order_acquire);
    }
    if (generation == seen) {
      std::unique_lock<std::mutex> lock(pool->Lock);
      ++pool->Sleeping;
      pool->Start.wait(lock, [&] {
        generation = pool->Generation.load(std::memory_order_acquire);
        return generation != seen;
      });
      --pool->Sleeping;
    }
    seen = generation;
    const int32_t helpers = static_cast<int32_t>(generation & ((uint64_t{1} << kHelperBits) - 1));
    if (index >= helpers) continue;
    TakeChunks(*pool, *pool->Body, pool->Chunks);
    if (pool->Busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::lock_guard<std::mutex> lock(pool->Lock);
      pool->Done.notify_one();
    }
  }
}

// Makes helpers until there are `wanted` of them, or the system refuses one.  Returns how many
// there are.  Called with the pool's lock held.
int32_t MakeHelpers(Pool& pool, int32_t wanted) {
  while (pool.HelperCount < wanted) {
    try {
      std::thread(HelperLoop, &pool, pool.HelperCount).detach();
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
    ++pool.HelperCount;
  }
  return pool.HelperCount;
}

}  // namespace

int32_t AvailableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count >= 1) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware >= 1 ? static_cast<int32_t>(hardware) : 1;
}

int32_t SetWorkerThreads(int32_t requested) {
  const int32_t count = requested == 0 ? AvailableProcessorCount() : requested;
  threadsInUse = std::clamp(count, int32_t{1}, kMaxWorkerThreads);
  return threadsInUse;
}

int32_t WorkerThreads() {
  return threadsInUse;
}

bool InsideChunk() {
  return insideChunk;
}

void RunChunks(int64_t chunks, const std::function<void(int64_t chunk)>& body) {
  if (chunks <= 0) return;
  const int64_t threads = std::min<int64_t>(threadsInUse, chunks);
  if (threads <= 1 || insideChunk) {
    for (int64_t chunk = 0; chunk < chunks; ++chunk) body(chunk);
    return;
  }
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.Lock);
  const int32_t helpers = std::min(MakeHelpers(pool, static_cast<int32_t>(threads - 1)),
                                   static_cast<int32_t>(threads - 1));
  pool.Body = &body;
  pool.Chunks = chunks;
  pool.Next.store(0, std::memory_order_relaxed);
  pool.Busy.store(helpers, std::memory_order_relaxed);
  pool.SpinRounds.store(helpers + 1 <= pool.Processors ? kSpinRounds : 0,
                        std::memory_order_relaxed);
  const uint64_t sequence = (pool.Generation.load(std::memory_order_relaxed) >> kHelperBits) + 1;
  pool.Generation.store((sequence << kHelperBits) | static_cast<uint64_t>(helpers),
                        std::memory_order_release);
  const bool sleeping = pool.Sleeping > 0;
  lock.unlock();
  if (sleeping) pool.Start.notify_all();
  TakeChunks(pool, body, chunks);
  const int32_t rounds = pool.SpinRounds.load(std::memory_order_relaxed);
  for (int32_t round = 0; round < rounds; ++round) {
    if (pool.Busy.load(std::memory_order_acquire) == 0) return;
    Pause();
  }
  lock.lock();
  pool.Done.wait(lock, [&] { return pool.Busy.load(std::memory_order_acquire) == 0; });
}

void RunAlongside(int32_t helpers, const std::function<void(int32_t helper)>& helper,
                  const std::function<void(int32_t started)>& caller) {
  std::unique_ptr<std::thread[]> threads;
  int32_t started = 0;
  try {
    threads.reset(new std::thread[helpers > 0 ? helpers : 1]);
    for (; started < helpers; ++started) {
      threads[started] = std::thread([&helper, started] {
        insideChunk = true;
        helper(started);
      });
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  caller(started);
  for (int32_t h = 0; h < started; ++h) threads[h].join();
}

}  // namespace platform
