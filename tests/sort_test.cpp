/*
 * Checks QuickSort, InsertSort and SortCodebook for order, for moving whole records, for balanced
 * allocations and for the messages with which bad input ends the program. The sorts get an element
 * size, a comparator that returns 1 when its first argument must come before the second, and a
 * parameter handed on to it. AllocationDelta measures what a call takes from the memory counters,
 * and SmallBook lays a codebook over its own vectors, so that sorting moves nodes while the
 * element buffers stay put.
 */
#include "sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cb.h"
#include "memctrl.h"
#include "random.h"
#include "sortcb.h"

namespace {

int IntLess(const void* a, const void* b, void*) {
  return *static_cast<const int32_t*>(a) < *static_cast<const int32_t*>(b) ? 1 : 0;
}

// tag keeps the input position, so a test can recompute the key or see whether equal keys kept
// their order; payload shows whether the rest of the record moved along.
struct Record {
  int32_t key;
  int32_t tag;
  double payload;
};

int RecordKeyLess(const void* a, const void* b, void*) {
  return static_cast<const Record*>(a)->key < static_cast<const Record*>(b)->key ? 1 : 0;
}

// The snapshot is taken when the object is built, so build it right before the call to be
// measured. The results are unsigned: a counter that fell since then would give a huge number, not
// a negative one.
struct AllocationDelta {
  MemoryCounters before = GetMemoryCounters();
  uint64_t Allocations() const { return GetMemoryCounters().nallocated - before.nallocated; }
  uint64_t Releases() const { return GetMemoryCounters().ndeallocated - before.ndeallocated; }
  uint64_t Outstanding() const { return GetMemoryCounters().allocated - before.allocated; }
};

TEST(QuickSort, AgreesWithStdSortAndReleasesEveryNode) {
  initrandom(2024);
  for (int32_t n : {1, 2, 5, 6, 7, 31, 1000, 5000}) {
    for (int32_t range : {3, 1000000}) {  // many equal keys, and nearly distinct keys
      std::vector<int32_t> data(n);
      for (auto& v : data) v = irand(0, range);
      std::vector<int32_t> expected = data;
      std::sort(expected.begin(), expected.end());
      AllocationDelta memory;
      QuickSort(data.data(), n, sizeof(int32_t), nullptr, IntLess);
      EXPECT_EQ(data, expected) << n << " " << range;
      EXPECT_EQ(memory.Allocations(), memory.Releases());
      EXPECT_EQ(memory.Outstanding(), 0u);
    }
  }
}

TEST(QuickSort, SortsAlreadyOrderedAndReversedInput) {
  for (bool reversed : {false, true}) {
    std::vector<int32_t> data(777);
    for (int32_t i = 0; i < 777; ++i) data[i] = reversed ? 777 - i : i;
    QuickSort(data.data(), 777, sizeof(int32_t), nullptr, IntLess);
    EXPECT_TRUE(std::is_sorted(data.begin(), data.end()));
  }
}

TEST(QuickSort, MovesWholeRecords) {
  std::vector<Record> data;
  // 17 and 23 share no factor, so keys repeat just from i = 23 on: records 0 and 23 both have key
  // 0. Halves are exact in binary, which allows the payload to be compared with EXPECT_EQ.
  for (int32_t i = 0; i < 40; ++i) data.push_back({(i * 17) % 23, i, i * 0.5});
  QuickSort(data.data(), 40, sizeof(Record), nullptr, RecordKeyLess);
  for (int32_t i = 0; i < 40; ++i) {
    if (i > 0) {
      EXPECT_LE(data[i - 1].key, data[i].key);
    }
    EXPECT_EQ(data[i].key, (data[i].tag * 17) % 23);
    EXPECT_EQ(data[i].payload, data[i].tag * 0.5);
  }
}

TEST(QuickSort, AllocationsOfTheShortestPaths) {
  // One element: only the two stack nodes of the first range.
  int32_t one = 5;
  AllocationDelta single;
  QuickSort(&one, 1, sizeof one, nullptr, IntLess);
  // The exact counts tie this test to the way QuickSort keeps its stack; a change there must
  // update them, even if the order stays right.
  EXPECT_EQ(single.Allocations(), 2u);
  EXPECT_EQ(single.Releases(), 2u);

  // Six elements: one partition (two nodes, a pivot buffer, four nodes), both parts by insertion.
  int32_t six[6] = {4, 1, 5, 9, 2, 6};
  AllocationDelta partition;
  QuickSort(six, 6, sizeof(int32_t), nullptr, IntLess);
  EXPECT_EQ(partition.Allocations(), 7u);
  EXPECT_EQ(partition.Outstanding(), 0u);
  EXPECT_EQ(std::vector<int32_t>(six, six + 6), (std::vector<int32_t>{1, 2, 4, 5, 6, 9}));
}

TEST(InsertSort, IsStable) {
  std::vector<Record> data;
  // Keys run 0, 3, 2, 1 and repeat, so tags 0, 4, 8 and so on share key 0 and must come out in
  // that order.
  for (int32_t i = 0; i < 30; ++i) data.push_back({(i * 7) % 4, i, 0.0});
  InsertSort(data.data(), 30, sizeof(Record), nullptr, RecordKeyLess);
  for (int32_t i = 1; i < 30; ++i) {
    ASSERT_LE(data[i - 1].key, data[i].key);
    if (data[i - 1].key == data[i].key) {
      EXPECT_LT(data[i - 1].tag, data[i].tag);
    }
  }
}

// Comparators that are not strict orders, to reach the scan checks.
int AlwaysBefore(const void*, const void*, void*) {
  // No element ever stops the left scan, which so runs from 0 to 6, one past the last index.
  return 1;
}
// Only the pivot buffer (an address outside the array) comes before anything.
int OutsideArrayBefore(const void* a, const void*, void* parameter) {
  // With an array element first the answer is 0, so the left scan stops at once; with the pivot
  // first it is 1, so the right scan runs down to -1.
  const auto* range = static_cast<const std::pair<const char*, const char*>*>(parameter);
  const char* p = static_cast<const char*>(a);
  return (p < range->first || p >= range->second) ? 1 : 0;
}

TEST(QuickSortDeathTest, FatalConditions) {
  int32_t data[6] = {1, 2, 3, 4, 5, 6};
  // A count of 0 gives last = 0 - 1 = -1, so callers must pass at least one element.
  EXPECT_EXIT(QuickSort(data, 0, sizeof(int32_t), nullptr, IntLess), testing::ExitedWithCode(255),
              "ERROR: SORT; first>last \\(0>-1\\)\n");
  // The left scan would leave the range: stopped at the first position past its end.
  EXPECT_EXIT(QuickSort(data, 6, sizeof(int32_t), nullptr, AlwaysBefore),
              testing::ExitedWithCode(255), "ERROR: left=6 right=6 when left\\+\\+\n");
  // The right scan would leave the range below its first position.
  std::pair<const char*, const char*> range{reinterpret_cast<const char*>(data),
                                            reinterpret_cast<const char*>(data + 6)};
  EXPECT_EXIT(QuickSort(data, 6, sizeof(int32_t), &range, OutsideArrayBefore),
              testing::ExitedWithCode(255), "ERROR: left=0 right=-1 when right\\+\\+\n");
}

// A small codebook of 2-element vectors built by hand.
struct SmallBook {
  // Nodes point into data and names, so both get their final size before an address is taken. A
  // copy of a SmallBook would still point into the original. The vectors own the memory, so
  // FreeCodebook is not for this book.
  explicit SmallBook(const std::vector<std::vector<int32_t>>& vectors,
                     const std::vector<int32_t>& freqs = {},
                     const std::vector<int32_t>& means = {}) {
    const int32_t n = static_cast<int32_t>(vectors.size());
    data = vectors;
    nodes.resize(std::max<int32_t>(n, 1));
    names.resize(n);
    for (int32_t i = 0; i < n; ++i) {
      names[i] = std::to_string(i);
      names[i].insert(names[i].begin(), 'v');
      nodes[i] = {data[i].data(), means.empty() ? 0 : means[i], freqs.empty() ? 1 : freqs[i],
                  names[i].data()};
    }
    book = {};
    book.BlockSizeX = 2;
    book.BlockSizeY = 1;
    book.BookSize = n;
    book.Book = nodes.data();
    book.AllocatedSize = n;
  }
  // Reads through the nodes, because sorting reorders them and leaves data in its first order.
  std::vector<std::vector<int32_t>> Vectors() const {
    std::vector<std::vector<int32_t>> out;
    for (int32_t i = 0; i < book.BookSize; ++i)
      out.push_back({nodes[i].Vector[0], nodes[i].Vector[1]});
    return out;
  }
  std::vector<int32_t> Freqs() const {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < book.BookSize; ++i) out.push_back(nodes[i].Freq);
    return out;
  }
  std::vector<std::vector<int32_t>> data;
  std::vector<std::string> names;
  std::vector<BookNode> nodes;
  Codebook book;
};

TEST(SortCodebook, DataOrdersMoveWholeEntries) {
  SmallBook b({{1, 5}, {2, 0}, {1, 7}, {-1, 9}});
  const BookNode second = b.nodes[1];
  testing::internal::CaptureStderr();
  SortCodebook(b.book, DATA_DESCENDING);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(b.Vectors(), (std::vector<std::vector<int32_t>>{{2, 0}, {1, 7}, {1, 5}, {-1, 9}}));
  // The entry moved as a whole: same vector buffer and name, nothing copied.
  EXPECT_EQ(b.nodes[0].Vector, second.Vector);
  EXPECT_EQ(b.nodes[0].Name, second.Name);

  SortCodebook(b.book, DATA_ASCENDING);
  EXPECT_EQ(b.Vectors(), (std::vector<std::vector<int32_t>>{{-1, 9}, {1, 5}, {1, 7}, {2, 0}}));
}

TEST(SortCodebook, KeyOrders) {
  struct Case {
    int mode;
    std::vector<int32_t> key;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {FREQ_DESCENDING, {3, 9, 9, 1}, {9, 9, 3, 1}},
      {FREQ_ASCENDING, {3, 9, 9, 1, 0}, {0, 1, 3, 9, 9}},
      {VECTOR_MEAN, {5, -2, 7, 5, 0, 1, 3}, {-2, 0, 1, 3, 5, 5, 7}},
  };
  for (const Case& c : cases) {
    // The key goes in both as frequency and as mean, so one table serves the three modes; the
    // vectors are equal, so they can't affect the order.
    std::vector<std::vector<int32_t>> vectors(c.key.size(), {0, 0});
    SmallBook b(vectors, c.key, c.key);
    testing::internal::CaptureStderr();
    SortCodebook(b.book, c.mode);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << SortModeStr[c.mode - 1];
    std::vector<int32_t> got;
    for (int32_t i = 0; i < b.book.BookSize; ++i) {
      got.push_back(c.mode == VECTOR_MEAN ? b.nodes[i].VectorMean : b.nodes[i].Freq);
    }
    EXPECT_EQ(got, c.expected) << SortModeStr[c.mode - 1];
  }
}

TEST(SortCodebook, ModeZeroOrEmptyBookChangesNothing) {
  SmallBook b({{1, 5}, {2, 0}, {1, 7}});
  AllocationDelta memory;
  testing::internal::CaptureStderr();
  SortCodebook(b.book, 0);
  SortCodebook(b.book, -3);
  b.book.BookSize = 0;
  SortCodebook(b.book, 7);  // not even an unknown mode is looked at
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Not even the two nodes that QuickSort takes for a single element are allowed, so these calls
  // must return before sorting.
  EXPECT_EQ(memory.Allocations(), 0u);
  b.book.BookSize = 3;
  EXPECT_EQ(b.Vectors(), (std::vector<std::vector<int32_t>>{{1, 5}, {2, 0}, {1, 7}}));
}

TEST(SortCodebook, InsertSortKeepsEqualFrequenciesInOrder) {
  SmallBook b({{0, 0}, {0, 0}, {0, 0}}, {2, 5, 2});
  const std::vector<const char*> names = {b.nodes[0].Name, b.nodes[1].Name, b.nodes[2].Name};
  // Frequencies 2, 5, 2 with names v0, v1, v2 must become v1, v0, v2; the names tell the two equal
  // entries apart.
  InsertSort(b.book.Book, 3, sizeof(BookNode), nullptr, cmpFreqDes);
  EXPECT_EQ(b.Freqs(), (std::vector<int32_t>{5, 2, 2}));
  EXPECT_EQ(b.nodes[0].Name, names[1]);
  EXPECT_EQ(b.nodes[1].Name, names[0]);
  EXPECT_EQ(b.nodes[2].Name, names[2]);
}

TEST(SortCodebookDeathTest, UnknownModeEndsTheProgram) {
  // The book has entries, because with BookSize 0 the mode would not be looked at.
  SmallBook b({{1, 5}, {2, 0}});
  EXPECT_EXIT(SortCodebook(b.book, 6), testing::ExitedWithCode(255),
              "ERROR: SortCodebook Mode=6\n");
}

}  // namespace
