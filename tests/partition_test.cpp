/*
 * Exercises the partitioning of a training set, in which the vectors of a partition form a linked
 * chain through First, Next and Prev, and Map, VectorCount and the frequency-weighted sums must
 * agree with the chains. The tests build a small fixed or seeded random set, start with all
 * vectors in partition 0, apply moves, copies, resizes and joins, and compare chains and sums with
 * hand-worked values. After most steps PartitioningIsConsistent checks the whole structure against
 * the set, and one test damages partitionings on purpose to prove that this checker notices.
 * Partitionings are freed before the set they were made from, and the last test runs the fatal
 * errors in child processes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "cb.h"
#include "memctrl.h"
#include "memory_check.h"
#include "partition_check.h"
#include "solution_fixture.h"

namespace {

// A training set of count vectors of the given dimension, elements and frequencies from the
// generator (frequencies 1 to maxFreq), TotalFreq current.
void MakeRandomSet(Codebook& set, int32_t count, int32_t dimension, std::mt19937& rng,
                   int32_t minValue, int32_t maxValue, int32_t maxFreq) {
  CreateNewTrainingSet(set, count, dimension, 1, 4, minValue, maxValue, 0, "random set");
  std::uniform_int_distribution<int32_t> element(minValue, maxValue);
  std::uniform_int_distribution<int32_t> freq(1, maxFreq);
  // Summed in 64 bits and clamped below, because TotalFreq is 32 bits wide. The largest case in
  // these tests, 8 vectors of at most INT32_MAX / 8 = 268435455, reaches 2147483640 at most and
  // still fits without clamping.
  int64_t total = 0;
  for (int32_t i = 0; i < count; i++) {
    for (int32_t k = 0; k < dimension; k++) set.Book[i].Vector[k] = element(rng);
    set.Book[i].Freq = freq(rng);
    total += set.Book[i].Freq;
  }
  set.TotalFreq = static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total);
}

// The training set of the worked examples: two-element vectors with frequencies.
void MakeSet(Codebook& set, const std::vector<std::vector<int32_t>>& rows) {
  // Each row is {x, y, freq}.
  std::vector<SetEntry> entries;
  for (const auto& row : rows) entries.push_back({{row[0], row[1]}, row[2]});
  SetShape shape;
  // Tests of new partitionings expect this string to come back in GenerationMethod.
  shape.generationMethod = "gm";
  BuildSet(set, entries, shape);
}

// Walks from First along Next until -1 and returns the members in chain order, so tests can check
// the order as well as the membership. The walk gives up after 1001 members: a chain with a cycle
// then yields a wrong list and a failed comparison instead of an endless loop.
std::vector<int32_t> Chain(const Partitioning& p, int32_t partition) {
  std::vector<int32_t> members;
  for (int32_t v = p.First[partition]; v != -1 && members.size() <= 1000; v = p.Next[v]) {
    members.push_back(v);
  }
  return members;
}

// Returns a copy of the sums, so a test can take them before an operation and compare them
// afterwards, when the partitioning itself has changed.
std::vector<int64_t> Sums(const Partitioning& p, int32_t partition) {
  const int64_t* sum = p.PartitionSums[partition].Sum;
  return std::vector<int64_t>(sum, sum + p.Dimension);
}

// Every test must give back all the memory it took.
using PartitionTest = testutil::MemoryCheckedTest;

TEST_F(PartitionTest, NewPartitioningHoldsEveryVectorInPartitionZero) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {3, 4, 2}, {5, 6, 3}, {7, 8, 4}, {9, 10, 5}});
  Partitioning p;
  CreateNewPartitioning(p, set, 3);
  EXPECT_STREQ(p.VersionString, "VQ PARTITIONING 2.0");
  EXPECT_STREQ(p.GenerationMethod, "gm");
  EXPECT_EQ(p.PartitionCount, 3);
  EXPECT_EQ(p.AllocatedPartitions, 3);
  EXPECT_EQ(p.TrainingSetSize, 5);
  EXPECT_EQ(p.Dimension, 2);
  // A new chain lists the vectors in ascending order; later moves put a vector at the head, so
  // this order holds only until the first move.
  EXPECT_EQ(Chain(p, 0), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(p.VectorCount[0], 5);
  EXPECT_EQ(p.PartitionSums[0].Freq, 15);
  // Each sum adds element times frequency: 1*1 + 3*2 + 5*3 + 7*4 + 9*5 = 95 for the first element
  // and 110 for the second.
  EXPECT_EQ(Sums(p, 0), (std::vector<int64_t>{1 + 6 + 15 + 28 + 45, 2 + 8 + 18 + 32 + 50}));
  for (int32_t q : {1, 2}) {
    EXPECT_EQ(p.First[q], -1);
    EXPECT_EQ(p.VectorCount[q], 0);
    EXPECT_EQ(p.PartitionSums[q].Freq, 0);
    EXPECT_EQ(Sums(p, q), (std::vector<int64_t>{0, 0}));
  }
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  FreePartitioning(p);

  // An empty training set gives empty partitions.
  Codebook none;
  CreateNewTrainingSet(none, 0, 2, 1, 1, 0, 255, 0, "");
  // The same object is filled again after FreePartitioning; creating over a partitioning that is
  // still allocated would lose its memory and fail the memory check.
  CreateNewPartitioning(p, none, 2);
  EXPECT_EQ(p.First[0], -1);
  EXPECT_EQ(p.VectorCount[0], 0);
  EXPECT_TRUE(PartitioningIsConsistent(none, p));
  FreePartitioning(p);
  FreeCodebook(none);
  FreeCodebook(set);
}

TEST_F(PartitionTest, ChangePartitionMovesOneVectorAndItsSums) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {3, 4, 2}, {5, 6, 3}, {7, 8, 4}, {9, 10, 5}});
  Partitioning p;
  CreateNewPartitioning(p, set, 3);
  const std::vector<int64_t> all = Sums(p, 0);
  // Compared again at the end of the test: none of the moves in between may allocate.
  const uint64_t allocations = AllocationsSinceStart();

  // Arguments are the new partition, then the vector. Vector 2 is {5, 6} with frequency 3, so 15
  // and 18 leave the sums of partition 0 (95 to 80, 110 to 92) and its frequency falls from 15 to
  // 12.
  ChangePartition(set, p, 1, 2);
  EXPECT_EQ(Chain(p, 0), (std::vector<int32_t>{0, 1, 3, 4}));
  EXPECT_EQ(Chain(p, 1), (std::vector<int32_t>{2}));
  EXPECT_EQ(p.Map[2], 1);
  EXPECT_EQ(Sums(p, 1), (std::vector<int64_t>{15, 18}));
  EXPECT_EQ(Sums(p, 0), (std::vector<int64_t>{all[0] - 15, all[1] - 18}));
  EXPECT_EQ(p.PartitionSums[0].Freq, 12);
  EXPECT_EQ(p.PartitionSums[1].Freq, 3);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));

  // The last member and then the head of a chain.
  ChangePartition(set, p, 1, 4);
  ChangePartition(set, p, 2, 0);
  EXPECT_EQ(Chain(p, 0), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Chain(p, 1), (std::vector<int32_t>{4, 2}));
  EXPECT_TRUE(PartitioningIsConsistent(set, p));

  // Into no partition and back.
  ChangePartition(set, p, -1, 2);
  EXPECT_EQ(p.Map[2], -1);
  EXPECT_EQ(p.Next[2], -1);
  EXPECT_EQ(Chain(p, 1), (std::vector<int32_t>{4}));
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  ChangePartition(set, p, -1, 2);  // already out: nothing changes
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  // Vector 2 returns at the head, which makes chain 1 {2, 4}. The next move, of 4 into its own
  // partition, therefore has a visible effect on the order while the sums must stay at 60 and 68.
  ChangePartition(set, p, 1, 2);
  EXPECT_EQ(Sums(p, 1), (std::vector<int64_t>{15 + 45, 18 + 50}));

  // Moving a vector into its own partition puts it back at the head.
  ChangePartition(set, p, 1, 4);
  EXPECT_EQ(Chain(p, 1), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(Sums(p, 1), (std::vector<int64_t>{15 + 45, 18 + 50}));
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  EXPECT_EQ(AllocationsSinceStart(), allocations);
  FreePartitioning(p);
  FreeCodebook(set);
}

// Applies 400 random moves per case, including moves out of all partitions. In the extreme cases a
// sum stays below 2^31 * 2^28 * 2^3 = 2^62 in magnitude, which needs far more than 32 bits yet
// cannot overflow int64_t.
TEST_F(PartitionTest, RandomMoveSequencesKeepTheInvariants) {
  struct Case {
    int32_t vectors, dimension, partitions;
    int32_t minValue, maxValue, maxFreq;
  } cases[] = {
      {1, 1, 1, 0, 255, 10},
      {40, 3, 5, 0, 255, 10},
      {60, 4, 12, -1000, 1000, 100},
      // Extreme products: the sums need all 64 bits.
      {8, 2, 3, INT32_MAX - 5, INT32_MAX, INT32_MAX / 8},
      {8, 2, 3, INT32_MIN, INT32_MIN + 5, INT32_MAX / 8},
  };
  std::mt19937 rng(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vectors << " vectors, " << c.partitions << " partitions");
    Codebook set;
    MakeRandomSet(set, c.vectors, c.dimension, rng, c.minValue, c.maxValue, c.maxFreq);
    Partitioning p;
    CreateNewPartitioning(p, set, c.partitions);
    std::uniform_int_distribution<int32_t> vector(0, c.vectors - 1);
    // The lower bound -1 lets vectors leave all partitions and come back later.
    std::uniform_int_distribution<int32_t> partition(-1, c.partitions - 1);
    for (int step = 0; step < 400; step++) {
      ChangePartition(set, p, partition(rng), vector(rng));
      // Checking every 20th step limits the damage to a short stretch of moves; the check after
      // the loop covers the moves after step 380.
      if (step % 20 == 0) {
        ASSERT_TRUE(PartitioningIsConsistent(set, p)) << "step " << step;
      }
    }
    EXPECT_TRUE(PartitioningIsConsistent(set, p));
    FreePartitioning(p);
    FreeCodebook(set);
  }
}

TEST_F(PartitionTest, CopyPartitioningCopiesWithoutAllocating) {
  std::mt19937 rng(7);
  Codebook set;
  MakeRandomSet(set, 30, 3, rng, 0, 255, 9);
  Partitioning source, dest;
  CreateNewPartitioning(source, set, 4);
  // The destination has more partitions than the source; the opposite, too few, is a fatal error
  // tested at the end.
  CreateNewPartitioning(dest, set, 6);
  std::uniform_int_distribution<int32_t> partition(0, 5);
  // The destination uses all six partitions before the copy.
  for (int32_t v = 0; v < 30; v++) ChangePartition(set, dest, partition(rng), v);
  for (int32_t v = 0; v < 30; v++) ChangePartition(set, source, v % 4, v);
  // Vector 7 leaves partition 3, so the copy must also carry over a vector that is in no
  // partition.
  ChangePartition(set, source, -1, 7);
  // Both partitionings come from the same set, so the string is changed in the source to make its
  // copying visible.
  std::strcpy(source.GenerationMethod, "source gm");

  const uint64_t allocations = AllocationsSinceStart();
  CopyPartitioning(source, dest);
  EXPECT_EQ(AllocationsSinceStart(), allocations);
  EXPECT_EQ(dest.PartitionCount, 4);
  // The copy takes over the count of 4 but keeps the destination's own capacity of 6.
  EXPECT_EQ(dest.AllocatedPartitions, 6);
  EXPECT_STREQ(dest.GenerationMethod, "source gm");
  EXPECT_TRUE(PartitioningIsConsistent(set, dest));  // partitions 4 and 5 are empty again
  for (int32_t v = 0; v < 30; v++) {
    EXPECT_EQ(dest.Map[v], source.Map[v]);
    EXPECT_EQ(dest.Next[v], source.Next[v]);
  }
  for (int32_t q = 0; q < 4; q++) {
    EXPECT_EQ(Chain(dest, q), Chain(source, q));
    EXPECT_EQ(Sums(dest, q), Sums(source, q));
  }

  // The copy is independent of its source.
  ChangePartition(set, source, 0, 1);
  EXPECT_EQ(dest.Map[1], 1);
  EXPECT_TRUE(PartitioningIsConsistent(set, dest));

  // Onto itself nothing changes.
  CopyPartitioning(dest, dest);
  EXPECT_EQ(dest.PartitionCount, 4);
  EXPECT_TRUE(PartitioningIsConsistent(set, dest));
  FreePartitioning(source);
  FreePartitioning(dest);
  FreeCodebook(set);
}

TEST_F(PartitionTest, GrowingKeepsPartitionsAndAddsEmptyOnes) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {3, 4, 2}, {5, 6, 3}, {7, 8, 4}});
  Partitioning p;
  CreateNewPartitioning(p, set, 2);
  // After these two moves partition 0 holds {1, 3} and partition 1 holds {0, 2}, so both chains
  // have an order worth preserving when the arrays grow.
  ChangePartition(set, p, 1, 2);
  ChangePartition(set, p, 1, 0);
  const std::vector<int32_t> chain0 = Chain(p, 0), chain1 = Chain(p, 1);
  const std::vector<int64_t> sums1 = Sums(p, 1);

  IncreaseNumberOfPartitions(p, 5);
  EXPECT_EQ(p.PartitionCount, 5);
  EXPECT_EQ(p.AllocatedPartitions, 5);
  EXPECT_EQ(Chain(p, 0), chain0);
  EXPECT_EQ(Chain(p, 1), chain1);
  EXPECT_EQ(Sums(p, 1), sums1);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));  // partitions 2 to 4 empty
  // Puts a vector into the highest added partition, to show that the new ones are usable and not
  // just counted.
  ChangePartition(set, p, 4, 3);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));

  // Shrinking after emptying the dropped partitions changes only the count; growing within the
  // allocation again brings them back empty.
  ChangePartition(set, p, 0, 3);
  IncreaseNumberOfPartitions(p, 2);
  EXPECT_EQ(p.PartitionCount, 2);
  EXPECT_EQ(p.AllocatedPartitions, 5);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  IncreaseNumberOfPartitions(p, 4);
  EXPECT_EQ(p.AllocatedPartitions, 5);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  FreePartitioning(p);
  FreeCodebook(set);
}

TEST_F(PartitionTest, OwnPartitionForEveryVector) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {3, 4, 2}, {5, 6, 3}, {-7, 8, 4}});
  // Fewer partitions than the 4 vectors, exactly as many, and more: the first needs growth, the
  // last a reduction of the count.
  for (int32_t partitions : {1, 4, 6}) {
    SCOPED_TRACE(partitions);
    Partitioning p;
    CreateNewPartitioning(p, set, partitions);
    // Starts from a shifted layout. With 4 partitions no vector is in its own place, and with 6
    // vector 3 sits in partition 4, which must end up empty.
    for (int32_t v = 0; v < 4; v++) ChangePartition(set, p, (v + 1) % partitions, v);
    PutAllInOwnPartition(set, p);
    EXPECT_EQ(p.PartitionCount, 4);
    for (int32_t v = 0; v < 4; v++) {
      EXPECT_EQ(Chain(p, v), (std::vector<int32_t>{v}));
      // The frequency is widened before multiplying so that the expected product is computed in 64
      // bits. Vector 3 gives 4 * -7 = -28 and 4 * 8 = 32.
      EXPECT_EQ(Sums(p, v),
                (std::vector<int64_t>{int64_t{set.Book[v].Freq} * set.Book[v].Vector[0],
                                      int64_t{set.Book[v].Freq} * set.Book[v].Vector[1]}));
      EXPECT_EQ(p.PartitionSums[v].Freq, set.Book[v].Freq);
    }
    // With more partitions than vectors before, the ones beyond are left empty.
    EXPECT_TRUE(PartitioningIsConsistent(set, p));
    FreePartitioning(p);
  }
  FreeCodebook(set);
}

TEST_F(PartitionTest, JoinMergesAndMovesTheLastPartitionIntoTheFreedPlace) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {3, 4, 2}, {5, 6, 3}, {7, 8, 4}, {9, 10, 5}, {11, 12, 6}});
  // Partition 0: {4, 0}, partition 1: {5, 1}, partition 2: {3, 2}.
  auto build = [&](Partitioning& p) {
    CreateNewPartitioning(p, set, 3);
    const int32_t map[] = {0, 1, 2, 2, 0, 1};
    // Each move puts its vector at the head, so ascending moves leave each chain in descending
    // order. Vector 0 is moved into the partition it is already in, which is harmless.
    for (int32_t v = 0; v < 6; v++) ChangePartition(set, p, map[v], v);
  };
  Partitioning p;
  build(p);
  const std::vector<int64_t> sums0 = Sums(p, 0), sums1 = Sums(p, 1), sums2 = Sums(p, 2);
  // Target first, then source: the chain of partition 1 is appended behind that of partition 0.
  // The freed number 1 goes to partition 2, whose vectors are moved head first, and this reverses
  // {3, 2} to {2, 3}.
  JoinPartitions(set, p, 0, 1);
  EXPECT_EQ(p.PartitionCount, 2);
  EXPECT_EQ(Chain(p, 0), (std::vector<int32_t>{4, 0, 5, 1}));
  EXPECT_EQ(Sums(p, 0), (std::vector<int64_t>{sums0[0] + sums1[0], sums0[1] + sums1[1]}));
  EXPECT_EQ(p.PartitionSums[0].Freq, 1 + 2 + 5 + 6);
  EXPECT_EQ(Chain(p, 1), (std::vector<int32_t>{2, 3}));  // former partition 2, one head at a time
  EXPECT_EQ(Sums(p, 1), sums2);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  FreePartitioning(p);

  // The last partition as source: nothing is renumbered.
  build(p);
  JoinPartitions(set, p, 1, 2);
  EXPECT_EQ(p.PartitionCount, 2);
  EXPECT_EQ(Chain(p, 0), (std::vector<int32_t>{4, 0}));
  EXPECT_EQ(Chain(p, 1), (std::vector<int32_t>{5, 1, 3, 2}));
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  FreePartitioning(p);

  // Into an empty target, and with the last partition as target.
  build(p);
  // Empties partition 0, leaving {0, 4, 3, 2} in partition 2, so the join that follows has a
  // target without a chain to append to.
  ChangePartition(set, p, 2, 4);
  ChangePartition(set, p, 2, 0);
  JoinPartitions(set, p, 0, 1);
  EXPECT_EQ(Chain(p, 0), (std::vector<int32_t>{5, 1}));
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  // The target is now the last partition while the source is 0, so the merged partition itself has
  // to move into the freed place 0. All 6 vectors, with total frequency 21, end up there.
  JoinPartitions(set, p, 1, 0);
  EXPECT_EQ(p.PartitionCount, 1);
  EXPECT_EQ(p.VectorCount[0], 6);
  EXPECT_EQ(p.PartitionSums[0].Freq, 21);
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  FreePartitioning(p);
  FreeCodebook(set);
}

TEST_F(PartitionTest, RandomMixedOperationsKeepTheInvariants) {
  std::mt19937 rng(99);
  Codebook set;
  MakeRandomSet(set, 50, 3, rng, -500, 500, 20);
  Partitioning p;
  CreateNewPartitioning(p, set, 4);
  for (int step = 0; step < 600; step++) {
    const int32_t count = p.PartitionCount;
    const int32_t op = std::uniform_int_distribution<int32_t>(0, 9)(rng);
    if (op == 0 && count > 1) {
      const int32_t target = std::uniform_int_distribution<int32_t>(0, count - 1)(rng);
      // Adds an offset of 1 to count - 1 modulo count, so the source can never equal the target:
      // with count 4 and target 3 the choices are 0, 1 and 2. The condition count > 1 keeps the
      // inner range valid.
      const int32_t source =
          (target + 1 + std::uniform_int_distribution<int32_t>(0, count - 2)(rng)) % count;
      JoinPartitions(set, p, target, source);
    } else if (op == 1 && count < 12) {
      IncreaseNumberOfPartitions(p, count + std::uniform_int_distribution<int32_t>(1, 3)(rng));
    } else if (op == 2 && step % 50 == 2) {
      PutAllInOwnPartition(set, p);
    } else {
      // Also taken when the operation drawn does not apply, such as a join with a single partition
      // left.
      ChangePartition(set, p, std::uniform_int_distribution<int32_t>(-1, count - 1)(rng),
                      std::uniform_int_distribution<int32_t>(0, 49)(rng));
    }
    ASSERT_TRUE(PartitioningIsConsistent(set, p)) << "step " << step << " op " << op;
  }
  FreePartitioning(p);
  FreeCodebook(set);
}

TEST_F(PartitionTest, PartitionCentroidRoundsTheWeightedMean) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {2, 5, 3}, {-1, -2, 1}, {-2, -2, 1}});
  Partitioning p;
  CreateNewPartitioning(p, set, 2);
  ChangePartition(set, p, 1, 2);
  ChangePartition(set, p, 1, 3);
  BookNode entry;
  CreateEmptyNode(&entry, 2);
  // The name is set before the call, to show that computing the centroid leaves it alone.
  ChangeVectorName(&entry, "kept");
  // Partition 0 has sums 1 + 2*3 = 7 and 2 + 5*3 = 17 with frequency 4; 1.75 rounds to 2 and 4.25
  // to 4.
  PartitionCentroid(p, 0, entry);
  EXPECT_EQ(entry.Vector[0], 2);
  EXPECT_EQ(entry.Vector[1], 4);
  EXPECT_EQ(entry.Freq, 4);
  EXPECT_EQ(entry.VectorMean, 3);
  EXPECT_STREQ(entry.Name, "kept");
  PartitionCentroid(p, 1, entry);  // -3 / 2 rounds half up to -1, -4 / 2 is -2 exactly
  EXPECT_EQ(entry.Vector[0], -1);
  EXPECT_EQ(entry.Vector[1], -2);
  EXPECT_EQ(entry.Freq, 2);
  // The mean is taken over the rounded elements -1 and -2. From the unrounded -1.5 and -2 it would
  // be -1.75 and round to -2.
  EXPECT_EQ(entry.VectorMean, -1);  // -3 / 2 rounds half up
  FreeNode(&entry);
  FreePartitioning(p);
  FreeCodebook(set);
}

// The checker must see each kind of damage; other tests rely on it.
TEST_F(PartitionTest, CheckerFindsBrokenPartitionings) {
  Codebook set;
  MakeSet(set, {{1, 2, 1}, {3, 4, 2}, {5, 6, 3}, {7, 8, 4}});
  struct Damage {
    const char* what;
    void (*apply)(Partitioning&);
  } damages[] = {
      {"Map disagrees with the chain", [](Partitioning& p) { p.Map[0] = 1; }},
      {"cycle", [](Partitioning& p) { p.Next[3] = 0; }},
      {"vector dropped from its chain", [](Partitioning& p) { p.Next[2] = -1; }},
      {"Prev out of step with the chain", [](Partitioning& p) { p.Prev[3] = 0; }},
      {"count", [](Partitioning& p) { p.VectorCount[1] = 2; }},
      {"freq", [](Partitioning& p) { p.PartitionSums[0].Freq += 1; }},
      {"sum", [](Partitioning& p) { p.PartitionSums[1].Sum[1] += 1; }},
      {"Map out of range", [](Partitioning& p) { p.Map[0] = 3; }},
      {"out vector still linked", [](Partitioning& p) { p.Map[3] = -1; }},
      {"partition beyond the count not empty", [](Partitioning& p) { p.PartitionCount = 1; }},
  };
  for (const Damage& damage : damages) {
    Partitioning p;
    CreateNewPartitioning(p, set, 3);
    // The starting point of each damage is chain 0 = {0, 2, 3}, chain 1 = {1} and an empty
    // partition 2. So Next[3] = 0 closes a loop, Next[2] = -1 cuts off vector 3, Prev[3] should be
    // 2, and a count of 1 leaves vector 1 beyond the end.
    ChangePartition(set, p, 1, 1);
    // Confirms a sound state first, so that the rejection below can come only from the damage.
    ASSERT_TRUE(PartitioningIsConsistent(set, p));
    damage.apply(p);
    EXPECT_FALSE(PartitioningIsConsistent(set, p)) << damage.what;
    FreePartitioning(p);
  }
  FreeCodebook(set);
}

// ---- Fatal paths ---------------------------------------------------------------------------

// Each case ends the program with status 255 and a message that matches `message`.
struct DeathCase {
  const char* name;
  // Runs in the child process started by EXPECT_EXIT and must not return, since a body that
  // returns fails the test. Nothing it allocates is freed.
  std::function<void()> body;
  // A regular expression matched against the child's stderr; the patterns are anchored at both
  // ends, so extra output would fail the case.
  const char* message;
};

// Copies between partitionings of two training sets of the given sizes and widths.
void CopyBetweenSets(int32_t sizeA, int32_t widthA, int32_t sizeB, int32_t widthB) {
  Codebook a;
  Codebook b;
  CreateNewTrainingSet(a, sizeA, widthA, 1, 1, 0, 255, 0, "");
  CreateNewTrainingSet(b, sizeB, widthB, 1, 1, 0, 255, 0, "");
  Partitioning source;
  Partitioning dest;
  // Both partitionings get 2 partitions, so the capacity suffices and only the difference between
  // the sets can stop the copy.
  CreateNewPartitioning(source, a, 2);
  CreateNewPartitioning(dest, b, 2);
  CopyPartitioning(source, dest);
}

TEST(PartitionDeathTest, FatalPathsEndWithTheirMessage) {
  const char* const otherSet = "^ERROR: Partitionings are not for same training set\\.\n$";
  const DeathCase cases[] = {
      {"copy into too few partitions",
       [] {
         Codebook set;
         CreateNewTrainingSet(set, 4, 1, 1, 1, 0, 255, 0, "");
         Partitioning source;
         Partitioning dest;
         CreateNewPartitioning(source, set, 3);
         CreateNewPartitioning(dest, set, 2);
         CopyPartitioning(source, dest);
       },
       "^ERROR: Destination partitioning is too small \\(3 -> 2\\)\\.\n$"},
      {"copy between training sets of other sizes", [] { CopyBetweenSets(4, 1, 5, 1); }, otherSet},
      {"copy between training sets of other widths", [] { CopyBetweenSets(4, 2, 4, 3); }, otherSet},
      {"no partitions",
       [] {
         Codebook set;
         CreateNewTrainingSet(set, 4, 1, 1, 1, 0, 255, 0, "");
         Partitioning p;
         CreateNewPartitioning(p, set, 0);
       },
       "^ERROR: A partitioning needs at least one partition \\(0\\)\\.\n$"},
      {"centroid of an empty partition",
       [] {
         Codebook set;
         CreateNewTrainingSet(set, 2, 1, 1, 1, 0, 255, 0, "");
         set.Book[0].Freq = set.Book[1].Freq = 1;
         Partitioning p;
         // Both vectors start in partition 0, so partition 2 has frequency 0 and its mean would be
         // a division by zero.
         CreateNewPartitioning(p, set, 3);
         BookNode entry;
         CreateEmptyNode(&entry, 1);
         PartitionCentroid(p, 2, entry);
       },
       "^ERROR: PartitionCentroid Pindex=2 CCFreq=0\n$"},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.body(), testing::ExitedWithCode(255), c.message);
  }
}

}  // namespace
