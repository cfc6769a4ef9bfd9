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

struct Pool {
  std::mutex Lock;
  std::condition_variable Start;
  std::condition_variable Done;
  int32_t HelperCount = 0;  // helper threads made so far
  // The job in progress (valid while Busy > 0).
  const std::function<void(int64_t)>* Body = nullptr;
  int64_t Chunks = 0;
  std::atomic<int64_t> Next{0};
  int32_t Helpers = 0;  // helpers taking part: those with an index below it
  int32_t Busy = 0;     // helpers taking part that are not done yet
  uint64_t Generation = 0;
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
  std::unique_lock<std::mutex> lock(pool->Lock);
  for (;;) {
    pool->Start.wait(lock, [&] { return pool->Generation != seen; });
    seen = pool->Generation;
    if (index >= pool->Helpers) continue;
    const std::function<void(int64_t)>* body = pool->Body;
    const int64_t chunks = pool->Chunks;
    lock.unlock();
    TakeChunks(*pool, *body, chunks);
    lock.lock();
    if (--pool->Busy == 0) pool->Done.notify_one();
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
  pool.Helpers = helpers;
  pool.Busy = helpers;
  ++pool.Generation;
  lock.unlock();
  pool.Start.notify_all();
  TakeChunks(pool, body, chunks);
  lock.lock();
  pool.Done.wait(lock, [&] { return pool.Busy == 0; });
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
