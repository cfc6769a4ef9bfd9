// Worker pool: every chunk runs exactly once whatever the thread count, results combined in chunk
// order do not depend on it, nested jobs run on the calling thread, the helpers of RunAlongside run
// at once, and the processor count follows the affinity mask; large pages keep the contents of
// the arrays they back.
#include "workers.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

class WorkersTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetWorkerThreads(1); }
};

TEST_F(WorkersTest, EveryChunkRunsOnceAndSumsAgreeForEveryThreadCount) {
  const int64_t count = 100003;  // not a multiple of the grain: the last chunk is short
  const int64_t grain = 1000;
  std::vector<int64_t> reference;
  for (int32_t threads : {1, 2, 3, 8, 33}) {
    SCOPED_TRACE(threads);
    platform::SetWorkerThreads(threads);
    for (int repeat = 0; repeat < 20; ++repeat) {
      std::vector<std::atomic<int32_t>> runs(count);
      std::vector<int64_t> chunkSums(platform::ChunkCount(count, grain), 0);
      platform::ParallelFor(count, grain, [&](int64_t begin, int64_t end, int64_t chunk) {
        for (int64_t i = begin; i < end; ++i) {
          runs[i].fetch_add(1);
          chunkSums[chunk] += i * i % 977;
        }
      });
      for (int64_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      if (reference.empty()) reference = chunkSums;
      ASSERT_EQ(chunkSums, reference);
    }
  }
}

TEST_F(WorkersTest, NestedJobsRunOnTheCallingThread) {
  platform::SetWorkerThreads(4);
  std::atomic<int32_t> foreign{0};
  std::atomic<int64_t> total{0};
  platform::RunChunks(16, [&](int64_t) {
    const std::thread::id self = std::this_thread::get_id();
    platform::RunChunks(10, [&](int64_t inner) {
      if (std::this_thread::get_id() != self) foreign.fetch_add(1);
      total.fetch_add(inner);
    });
  });
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(total.load(), 16 * 45);
}

// The helpers of RunAlongside run at once with the caller: each waits until all have arrived, which
// would never end were they run one after another.  A job that a helper starts stays on its thread.
TEST_F(WorkersTest, HelpersRunAlongsideTheCallerAndTheirJobsStayOnTheirThreads) {
  platform::SetWorkerThreads(4);
  constexpr int32_t kHelpers = 6;
  std::atomic<int32_t> arrived{0};
  std::atomic<int32_t> foreign{0};
  std::vector<int32_t> ran(kHelpers, 0);
  int32_t reported = -1;
  platform::RunAlongside(
      kHelpers,
      [&](int32_t helper) {
        arrived.fetch_add(1);
        while (arrived.load() < kHelpers + 1) std::this_thread::yield();
        const std::thread::id self = std::this_thread::get_id();
        platform::RunChunks(8, [&](int64_t) {
          if (std::this_thread::get_id() != self) foreign.fetch_add(1);
        });
        ++ran[helper];
      },
      [&](int32_t started) {
        reported = started;
        arrived.fetch_add(1);
        while (arrived.load() < started + 1) std::this_thread::yield();
      });
  ASSERT_EQ(reported, kHelpers);
  EXPECT_EQ(ran, std::vector<int32_t>(kHelpers, 1));
  EXPECT_EQ(foreign.load(), 0);
}

TEST_F(WorkersTest, ThreadCountsAreClampedAndZeroMeansEveryAvailableProcessor) {
  EXPECT_EQ(platform::SetWorkerThreads(0), platform::AvailableProcessorCount());
  EXPECT_EQ(platform::SetWorkerThreads(-5), 1);
  EXPECT_EQ(platform::SetWorkerThreads(5000), platform::kMaxWorkerThreads);
  EXPECT_EQ(platform::WorkerThreads(), platform::kMaxWorkerThreads);
  EXPECT_EQ(platform::SetWorkerThreads(3), 3);
}

TEST_F(WorkersTest, ProcessorCountFollowsTheAffinityMask) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(2);
    _exit(platform::AvailableProcessorCount() == 1 && platform::SetWorkerThreads(0) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The arrays that trials read are backed with large pages in place: every value stays (those
// written and the zeros after them), and a range holding no whole large page is refused.
TEST(LargePages, BackingKeepsTheContents) {
  constexpr std::size_t kWords = std::size_t{3} << 20;  // 12 MiB of 32-bit words
  std::vector<uint32_t> words(kWords);
  for (std::size_t i = 0; i < kWords / 2; ++i) words[i] = static_cast<uint32_t>(i * 2654435761u);
  platform::BackWithLargePages(words.data(), kWords * sizeof(uint32_t));
  bool same = true;
  for (std::size_t i = 0; i < kWords; ++i) {
    same = same && words[i] == (i < kWords / 2 ? static_cast<uint32_t>(i * 2654435761u) : 0u);
  }
  EXPECT_TRUE(same);
  EXPECT_FALSE(platform::BackWithLargePages(words.data() + 1, 4096));
  EXPECT_FALSE(platform::BackWithLargePages(nullptr, kWords));
}

}  // namespace
