/*
 * Checks the counted allocator's bookkeeping in process, and the paths that end the program in
 * death tests. The in-process tests snapshot the counters, allocate, release and compare through
 * Delta, and they give back every block so that later tests start balanced. Death tests run their
 * statement in a child process, so the blocks left there and the failure countdown set there do
 * not reach other tests.
 */
#include "memctrl.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The counters are process-wide, so each test works with differences from the state it found.
MemoryCounters Delta(const MemoryCounters& before) {
  const MemoryCounters now = GetMemoryCounters();
  // The peak is passed on as an absolute figure, so callers compare it with before.allocated, not
  // with zero.
  return {now.allocated - before.allocated, now.maxallocated, now.nallocated - before.nallocated,
          now.ndeallocated - before.ndeallocated};
}

TEST(Memctrl, CountsBytesAndCalls) {
  const MemoryCounters before = GetMemoryCounters();
  void* a = allocatememory(40, "test", __LINE__);
  void* b = allocatememory(100, "test", __LINE__);
  deallocate(a);
  const MemoryCounters d = Delta(before);
  EXPECT_EQ(d.allocated, 100u);
  // Both blocks were live at once, 40 + 100 bytes above the start. An earlier test may have left a
  // higher peak, so only a lower bound holds.
  EXPECT_GE(d.maxallocated, before.allocated + 140);
  EXPECT_EQ(d.nallocated, 2u);
  EXPECT_EQ(d.ndeallocated, 1u);
  deallocate(b);
  EXPECT_EQ(Delta(before).allocated, 0u);
}

TEST(Memctrl, NullReleaseIsNotCountedAndZeroSizeIs) {
  const MemoryCounters before = GetMemoryCounters();
  deallocate(nullptr);
  EXPECT_EQ(Delta(before).ndeallocated, 0u);
  void* empty = allocatememory(0, "test", __LINE__);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Delta(before).nallocated, 1u);
  deallocate(empty);
  EXPECT_EQ(Delta(before).ndeallocated, 1u);
}

TEST(Memctrl, BlocksAreAlignedForAnyType) {
  for (std::size_t size : {1u, 3u, 8u, 17u, 100u}) {
    void* block = allocatememory(size, "test", __LINE__);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    deallocate(block);
  }
}

TEST(Memctrl, CountsBlocksAbove4GiBWithoutWrapping) {
  // Nothing is written to the block, so the system only reserves address space for it.
  const MemoryCounters before = GetMemoryCounters();
  // The shift is done in size_t and gives 5368709120; a 32-bit counter would wrap that to
  // 1073741824.
  const std::size_t big = (std::size_t{5} << 30);
  void* block = allocatememory(big, "test", __LINE__);
  EXPECT_EQ(Delta(before).allocated, big);
  deallocate(block);
  EXPECT_EQ(Delta(before).allocated, 0u);
}

TEST(Memctrl, CheckmemoryReturnsWhenAllReleased) {
  void* block = allocatememory(10, "test", __LINE__);
  deallocate(block);
  testing::internal::CaptureStderr();
  checkmemory();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The expected figures are absolute, so the counters must still be at zero; googletest runs suites
// whose names end in DeathTest first.
TEST(MemctrlDeathTest, ReportShowsTheFigures) {
  EXPECT_EXIT(
      {
        void* a = allocatememory(40, "test", __LINE__);
        allocatememory(100, "test", __LINE__);
        deallocate(a);
        checkmemory();
      },
      testing::ExitedWithCode(255),
      "Memory handling stinks:\nCurrently allocated:100\nMax. allocated:     140\n"
      "Allocation calls:   2\nDeallocation calls: 1\nDifference in calls:1\n");
}

TEST(MemctrlDeathTest, OutOfMemoryWithNothingElseAllocatedExitsWithOne) {
  EXPECT_EXIT(
      {
        SetAllocationFailureCountdown(0);
        allocatememory(64, "cb", 77);
      },
      testing::ExitedWithCode(1),
      "\nallocate: Out of memory in file `cb' in line 77. Requiring 64\n");
}

// The countdown is set after the 8-byte block is taken, so only the second request fails. Status
// 255 is the low byte of -1.
TEST(MemctrlDeathTest, OutOfMemoryWithOtherBlocksReportsAndExitsWithMinusOne) {
  EXPECT_EXIT(
      {
        allocatememory(8, "test", 1);
        SetAllocationFailureCountdown(0);
        allocatememory(64, "cb", 78);
      },
      testing::ExitedWithCode(255),
      "Requiring 64\nMemory handling stinks:\nCurrently allocated:8\n");
}

// SIZE_MAX / 4 elements of 8 bytes need about twice SIZE_MAX bytes, more than size_t can hold.
TEST(MemctrlDeathTest, ImpossibleArraySizeIsOutOfMemory) {
  EXPECT_EXIT(allocatearray<int64_t>(SIZE_MAX / 4, "cb", 9), testing::ExitedWithCode(1),
              "Out of memory in file `cb' in line 9");
}

}  // namespace
