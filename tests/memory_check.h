// A test fixture that checks the counted allocator: every byte and every block that a test takes
// must be given back by its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "memctrl.h"

namespace testutil {

class MemoryCheckedTest : public testing::Test {
 protected:
  void SetUp() override { before_ = GetMemoryCounters(); }
  void TearDown() override {
    const MemoryCounters now = GetMemoryCounters();
    EXPECT_EQ(now.allocated, before_.allocated) << "bytes left allocated";
    EXPECT_EQ(now.nallocated - before_.nallocated, now.ndeallocated - before_.ndeallocated)
        << "blocks left allocated";
  }
  uint64_t AllocationsSinceStart() const {
    return GetMemoryCounters().nallocated - before_.nallocated;
  }

 private:
  MemoryCounters before_{};
};

}  // namespace testutil
