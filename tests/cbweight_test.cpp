// Tests of the exact weighted draws: the 128-bit uniform draw, the tree of running sums (exact
// counts over whole ranges, kept up against rebuilt), the spread initial codebook and the
// error-weighted swap's draw (probabilities, distinctness, weights that follow a solution).
#include "cbweight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "memory_check.h"
#include "random.h"
#include "solution_fixture.h"

namespace {

using WeightTest = testutil::MemoryCheckedTest;

// Within five standard deviations of a binomial count.
void ExpectCountNear(int64_t count, int64_t draws, double probability, const char* what) {
  const double mean = static_cast<double>(draws) * probability;
  const double sigma = std::sqrt(mean * (1.0 - probability));
  EXPECT_NEAR(static_cast<double>(count), mean, 5.0 * sigma + 1.0) << what;
}

void BuildTree(WeightTree& tree, const std::vector<Weight>& weights) {
  CreateWeightTree(tree, static_cast<int32_t>(weights.size()));
  for (std::size_t i = 0; i < weights.size(); ++i) {
    SetWeight(tree, static_cast<int32_t>(i), weights[i]);
  }
}

TEST_F(WeightTest, EveryRunningSumFindsItsEntryExactlyWeightTimes) {
  // Zero weights first, between and last; sizes that are and are not powers of two.
  const std::vector<std::vector<Weight>> tables = {
      {7}, {0, 3, 0, 5, 1, 0, 0, 2}, {0, 0, 4, 1, 6, 0, 2, 9, 1, 0, 3}, {1, 1, 1, 1, 1}};
  for (const std::vector<Weight>& weights : tables) {
    WeightTree tree;
    BuildTree(tree, weights);
    Weight total = 0;
    for (Weight w : weights) total += w;
    ASSERT_TRUE(TotalWeight(tree) == total);
    std::vector<int64_t> found(weights.size(), 0);
    for (Weight r = 0; r < total; ++r) ++found[FindWeightedEntry(tree, r)];
    Weight sum = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      EXPECT_EQ(found[i], static_cast<int64_t>(weights[i])) << "entry " << i;
      sum += weights[i];
      EXPECT_TRUE(WeightSumThrough(tree, static_cast<int32_t>(i)) == sum) << "entry " << i;
    }
    FreeWeightTree(tree);
  }
}

TEST_F(WeightTest, WideWeightsSplitAtTheirExactBoundaries) {
  // Weights near the largest a draw can meet (frequency 2^31 - 1 times distance 2^62): the
  // boundaries of each entry's range are found to the unit.
  const Weight big = static_cast<Weight>(2147483647) * (static_cast<Weight>(1) << 62);
  const std::vector<Weight> weights = {big, 1, 0, big - 5, 3, big};
  WeightTree tree;
  BuildTree(tree, weights);
  Weight before = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == 0) continue;
    EXPECT_EQ(FindWeightedEntry(tree, before), static_cast<int32_t>(i));
    EXPECT_EQ(FindWeightedEntry(tree, before + weights[i] - 1), static_cast<int32_t>(i));
    before += weights[i];
  }
  FreeWeightTree(tree);
}

TEST_F(WeightTest, KeptUpTreeEqualsOneBuiltFromScratch) {
  std::mt19937_64 random(5);
  const int32_t count = 37;
  std::vector<Weight> weights(count, 0);
  WeightTree kept;
  CreateWeightTree(kept, count);
  for (int step = 0; step < 2000; ++step) {
    const int32_t entry = static_cast<int32_t>(random() % count);
    // Raised, lowered, set to 0 and to wide values.
    const Weight w = step % 7 == 0 ? 0 : (static_cast<Weight>(random()) << (random() % 30));
    weights[entry] = w;
    SetWeight(kept, entry, w);
    if (step % 50 != 0) continue;
    WeightTree fresh;
    BuildTree(fresh, weights);
    for (int32_t i = 0; i <= count; ++i) ASSERT_TRUE(kept.Node[i] == fresh.Node[i]) << i;
    FreeWeightTree(fresh);
  }
  FreeWeightTree(kept);
}

TEST_F(WeightTest, UniformDrawOfAPowerOfTwoIsTheTopBitsOfWholeSteps) {
  // For total 2^k no attempt is rejected: the value is the top k bits of the fewest whole steps.
  for (int32_t bits : {1, 5, 31, 32, 62, 63, 94, 124, 125, 127}) {
    initrandom(99);
    const Weight total = static_cast<Weight>(1) << bits;
    const Weight value = UniformWeightBelow(total);
    int32_t a, b;
    getseeds2(&a, &b);
    initrandom(99);
    const int32_t words = (bits + 30) / 31;
    Weight joined = static_cast<uint32_t>(CombTaus()) >> (words * 31 - bits);
    for (int w = 1; w < words; ++w) joined = (joined << 31) | static_cast<uint32_t>(CombTaus());
    EXPECT_TRUE(value == joined) << bits << " bits";
    int32_t c, d;
    getseeds2(&c, &d);
    EXPECT_EQ(a, c) << bits << " bits: whole steps, none more";
    EXPECT_EQ(b, d) << bits << " bits";
  }
  // Total 1 draws nothing.
  initrandom(3);
  const int32_t next = CombTaus();
  initrandom(3);
  EXPECT_TRUE(UniformWeightBelow(1) == 0);
  EXPECT_EQ(CombTaus(), next);
}

TEST_F(WeightTest, UniformDrawIsEvenOverRangesThatAreNotPowersOfTwo) {
  initrandom(12);
  const int64_t draws = 60000;
  // A small range, and one across four steps whose top is just above a power of two (the worst
  // case for rejection), split into six equal parts.
  const Weight wide = (static_cast<Weight>(1) << 100) * 6 + 6;
  for (const Weight total : {static_cast<Weight>(6), wide}) {
    std::vector<int64_t> parts(6, 0);
    for (int64_t i = 0; i < draws; ++i) {
      const Weight v = UniformWeightBelow(total);
      ASSERT_TRUE(v < total);
      ++parts[static_cast<std::size_t>(v / (total / 6))];
    }
    for (int64_t count : parts) ExpectCountNear(count, draws, 1.0 / 6.0, "sixth of the range");
  }
}

TEST_F(WeightTest, SpreadCodebookDrawsInProportionToFrequencyTimesSquaredDistance) {
  // 1-D vectors 0, 1, 3 with frequencies 1, 1, 2, two code vectors: the first by frequency
  // (1/4, 1/4, 1/2), the second by frequency x squared distance to the first.
  Codebook set;
  MakeTrainingSet(set, {{0}, {1}, {3}}, {1, 1, 2});
  const double first[3] = {0.25, 0.25, 0.5};
  const double weights[3][3] = {{0, 1, 2 * 9}, {1, 0, 2 * 4}, {9, 4, 0}};
  std::map<std::pair<int32_t, int32_t>, int64_t> pairs;
  const int64_t runs = 40000;
  Codebook codebook;
  CreateNewCodebook(codebook, 2, set);
  // One stream for all runs: the first outputs after nearby seeds are alike.
  initrandom(7);
  for (int64_t run = 0; run < runs; ++run) {
    GenerateSpreadCodebook(set, codebook);
    ++pairs[{codebook.Book[0].Vector[0], codebook.Book[1].Vector[0]}];
    ASSERT_EQ(codebook.Book[1].Freq, 1);
  }
  const int32_t values[3] = {0, 1, 3};
  for (int a = 0; a < 3; ++a) {
    const double sum = weights[a][0] + weights[a][1] + weights[a][2];
    for (int b = 0; b < 3; ++b) {
      const int64_t count = pairs[{values[a], values[b]}];
      if (a == b) {
        EXPECT_EQ(count, 0);
      } else {
        ExpectCountNear(count, runs, first[a] * weights[a][b] / sum, "pair");
      }
    }
  }
  FreeCodebook(codebook);
  FreeCodebook(set);
}

TEST_F(WeightTest, SpreadCodebookTakesEachDistinctVectorOfPositiveFrequencyOnce) {
  // Duplicates, and vectors of frequency 0 (never drawn); as many code vectors as there are
  // distinct vectors of positive frequency, so every one must be taken exactly once.
  Codebook set;
  MakeTrainingSet(set, {{5, 5}, {9, 1}, {5, 5}, {0, 0}, {2, 7}, {9, 1}, {40, 40}, {3, 3}},
                  {2, 1, 3, 0, 1, 4, 0, 1});
  const std::set<std::vector<int32_t>> expected = {{5, 5}, {9, 1}, {2, 7}, {3, 3}};
  Codebook codebook;
  CreateNewCodebook(codebook, 4, set);
  for (int32_t seed = 1; seed <= 200; ++seed) {
    initrandom(seed);
    GenerateSpreadCodebook(set, codebook);
    std::set<std::vector<int32_t>> drawn;
    for (int32_t j = 0; j < 4; ++j) {
      drawn.insert({codebook.Book[j].Vector[0], codebook.Book[j].Vector[1]});
    }
    ASSERT_EQ(drawn, expected) << "seed " << seed;
  }
  FreeCodebook(codebook);
  FreeCodebook(set);
}

// A random set with duplicates and its optimal solution for `size` code vectors drawn from it.
struct WeightedSolution {
  Codebook set;
  Codebook codebook;
  Partitioning partitioning;
  WeightedSolution(int32_t count, int32_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<SetEntry> entries;
    for (int32_t i = 0; i < count; ++i) {
      entries.push_back({{static_cast<int32_t>(random() % 12), static_cast<int32_t>(random() % 12),
                          static_cast<int32_t>(random() % 12)},
                         static_cast<int32_t>(random() % 4)});
    }
    entries[0].freq = 1;
    BuildSet(set, entries, SetShape{});
    CreateNewCodebook(codebook, size, set);
    CreateNewPartitioning(partitioning, set, size);
    initrandom(static_cast<int32_t>(seed));
    GenerateRandomCodebook(set, codebook);
    GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  }
  ~WeightedSolution() {
    FreeCodebook(set);
    FreeCodebook(codebook);
    FreePartitioning(partitioning);
  }
};

void ExpectSameWeights(const ErrorWeights& kept, const ErrorWeights& fresh, int32_t count) {
  for (int32_t t = 0; t < count; ++t) ASSERT_EQ(kept.Distance[t], fresh.Distance[t]) << t;
  for (int32_t i = 0; i <= count; ++i) ASSERT_TRUE(kept.Tree.Node[i] == fresh.Tree.Node[i]) << i;
}

TEST_F(WeightTest, ErrorWeightsFollowAChangedSolutionAsARebuildGivesThem) {
  WeightedSolution s(300, 12, 8);
  const int32_t count = s.set.BookSize;
  std::vector<int64_t> distances(count);
  ErrorWeights kept;
  CreateErrorWeights(kept, s.set, s.codebook, s.partitioning, nullptr);
  std::mt19937 random(3);
  for (int step = 0; step < 20; ++step) {
    // Move a code vector to a training vector and repartition; every fourth step moves none.
    if (step % 4 != 3) {
      const int32_t j = static_cast<int32_t>(random() % 12);
      CopyVector(s.set.Book[random() % count].Vector, s.codebook.Book[j].Vector, 3);
    }
    GenerateOptimalPartitioningGeneral(s.set, s.codebook, s.partitioning, 0);
    const bool given = step % 2 == 0;  // the kept distances of the fast trials, or none
    for (int32_t t = 0; t < count; ++t) {
      distances[t] = VectorDistance(s.codebook.Book[s.partitioning.Map[t]].Vector,
                                    s.set.Book[t].Vector, 3, MAXDIST, 0);
    }
    FollowSolution(kept, s.set, s.codebook, s.partitioning, given ? distances.data() : nullptr);
    ErrorWeights fresh;
    CreateErrorWeights(fresh, s.set, s.codebook, s.partitioning, nullptr);
    ExpectSameWeights(kept, fresh, count);
    // The tree made in one pass holds the nodes of one made weight by weight.
    WeightTree plain;
    CreateWeightTree(plain, count);
    for (int32_t t = 0; t < count; ++t) {
      ASSERT_TRUE(fresh.Tree.Values[t] ==
                  static_cast<Weight>(s.set.Book[t].Freq) * static_cast<Weight>(distances[t]));
      SetWeight(plain, t, fresh.Tree.Values[t]);
    }
    for (int32_t i = 0; i <= count; ++i) ASSERT_TRUE(plain.Node[i] == fresh.Tree.Node[i]) << i;
    FreeWeightTree(plain);
    FreeErrorWeights(fresh);
  }
  FreeErrorWeights(kept);
}

TEST_F(WeightTest, ErrorWeightedDrawFollowsTheWeightsAndNeverTakesACodeVector) {
  // Four training vectors, two of them the code vectors: only 1 (frequency 1, distance 1) and
  // 4 (frequency 3, distance 4 to code vector 2) can be drawn, in the ratio 1 : 12.
  Codebook set;
  MakeTrainingSet(set, {{0}, {1}, {2}, {4}}, {5, 1, 2, 3});
  Codebook codebook;
  MakeCodebook(codebook, set, {{0}, {2}});
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, 2);
  GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  ErrorWeights weights;
  CreateErrorWeights(weights, set, codebook, partitioning, nullptr);
  DrawTable table;
  CreateDrawTable(table, set);
  initrandom(41);
  const int64_t draws = 26000;
  int64_t counts[4] = {0, 0, 0, 0};
  for (int64_t i = 0; i < draws; ++i) {
    ++counts[DrawErrorWeightedVector(weights, table, set, codebook)];
  }
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[2], 0);
  ExpectCountNear(counts[1], draws, 1.0 / 13.0, "vector 1");
  EXPECT_EQ(counts[1] + counts[3], draws);

  // A solution of error 0 has no weight: the draw says so.
  Codebook exact;
  MakeCodebook(exact, set, {{0}, {1}, {2}, {4}});
  Partitioning exactPartitioning;
  CreateNewPartitioning(exactPartitioning, set, 4);
  GenerateOptimalPartitioningGeneral(set, exact, exactPartitioning, 0);
  FollowSolution(weights, set, exact, exactPartitioning, nullptr);
  EXPECT_EQ(DrawErrorWeightedVector(weights, table, set, exact), -1);

  FreeDrawTable(table);
  FreeErrorWeights(weights);
  FreePartitioning(exactPartitioning);
  FreePartitioning(partitioning);
  FreeCodebook(exact);
  FreeCodebook(codebook);
  FreeCodebook(set);
}

}  // namespace
