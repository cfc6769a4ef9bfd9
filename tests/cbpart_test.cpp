#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cb.h"
#include "distkernel.h"
#include "memctrl.h"
#include "partition_check.h"
#include "solution_fixture.h"

namespace {

int64_t PlainDistance(const Codebook& codebook, int32_t j, const int32_t* vector) {
  return distkernel::SquaredDistancePlain(codebook.Book[j].Vector, vector,
                                          CodebookDimension(codebook), MAXDIST);
}

// Random vectors with few distinct values, so that equal distances are common.
Vectors RandomVectors(std::mt19937& random, int32_t count, int32_t dimension, int32_t maxValue) {
  std::uniform_int_distribution<int32_t> element(0, maxValue);
  Vectors vectors(count, std::vector<int32_t>(dimension));
  for (auto& v : vectors) {
    for (int32_t& x : v) x = element(random);
  }
  return vectors;
}

// ---- Nearest-code search ----------------------------------------------------------------------

TEST(FindNearestVector, TiesGoToTheStartThenToTheLowestIndex) {
  // Distances from (3): 9, 1, 1, 0 or 1 as the last code vector is (3) or (4).
  struct Case {
    int32_t last;
    int32_t start;
    int32_t expected;
    int64_t distance;
  };
  const Case cases[] = {
      {4, 0, 1, 1},                // ties among 1, 2, 3: the lowest index
      {4, 2, 2, 1},                // the start is one of them
      {4, 3, 3, 1}, {3, 0, 3, 0},  // an exact match ends the search
      {3, 3, 3, 0},
  };
  for (const Case& c : cases) {
    Solution s({{3}}, {1}, {{0}, {2}, {4}, {c.last}});
    int64_t distance = -1;
    EXPECT_EQ(FindNearestVector(s.trainingset.Book[0], s.codebook, &distance, c.start, 0),
              c.expected)
        << "start " << c.start << " last " << c.last;
    EXPECT_EQ(distance, c.distance);
  }
  // The first exact match found wins even when a later code vector matches as well.
  Solution twins({{3}}, {1}, {{5}, {3}, {3}});
  int64_t distance = -1;
  EXPECT_EQ(FindNearestVector(twins.trainingset.Book[0], twins.codebook, &distance, 0, 0), 1);
  EXPECT_EQ(distance, 0);
  EXPECT_EQ(FindNearestVector(twins.trainingset.Book[0], twins.codebook, &distance, 2, 0), 2);
}

TEST(GenerateOptimalPartitioning, MatchesAPlainSearchWithItsTieRules) {
  // Few distinct values make ties common; bytes in 17 to 72 dimensions make the narrow kernel stop
  // inside the vectors; elements of 2^20 take the stopping kernel of wide data.
  struct Shape {
    int32_t dimension;
    int32_t maxValue;
  };
  const Shape shapes[] = {{1, 3},  {2, 3},    {3, 3},    {4, 3},       {5, 3},
                          {17, 3}, {40, 255}, {72, 255}, {20, 1 << 20}};
  std::mt19937 random(11);
  for (int round = 0; round < 36; ++round) {
    const Shape shape = shapes[round % (sizeof shapes / sizeof shapes[0])];
    const int32_t dimension = shape.dimension;
    const Vectors training = RandomVectors(random, 80, dimension, shape.maxValue);
    const Vectors codes = RandomVectors(random, 9, dimension, shape.maxValue);
    std::vector<int32_t> freqs(training.size());
    std::vector<int32_t> map(training.size());
    for (std::size_t i = 0; i < training.size(); ++i) {
      freqs[i] = 1 + static_cast<int32_t>(random() % 3);
      map[i] = static_cast<int32_t>(random() % codes.size());
    }
    Solution s(training, freqs, codes, map, shape.maxValue);

    // Reference: plain distances, start at the current partition, only strictly nearer wins.
    std::vector<int32_t> expected(map);
    __int128 sum = 0;
    for (int32_t i = 0; i < s.trainingset.BookSize; ++i) {
      const int32_t* v = s.trainingset.Book[i].Vector;
      int64_t best = PlainDistance(s.codebook, map[i], v);
      for (int32_t j = 0; j < s.codebook.BookSize; ++j) {
        const int64_t d = PlainDistance(s.codebook, j, v);
        if (d < best) {
          best = d;
          expected[i] = j;
        }
      }
      sum += static_cast<__int128>(best) * freqs[i];
    }
    const double error =
        GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 0);
    ASSERT_EQ(MapOf(s.partitioning), expected) << "round " << round;
    ASSERT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
    EXPECT_DOUBLE_EQ(error, static_cast<double>(sum) / (dimension * s.trainingset.TotalFreq));
    EXPECT_DOUBLE_EQ(error, AverageErrorForSolution(s.trainingset, s.codebook, s.partitioning, 0));
  }
}

TEST(GenerateOptimalPartitioning, ScErrorOfTheNewPartition) {
  constexpr int32_t kOne = 1000000;
  // Both vectors start in partition 0; the second moves to its exact match.
  Solution s({{kOne}, {0}}, {1, 1}, {{kOne}, {0}}, {0, 0}, 1);
  EXPECT_DOUBLE_EQ(GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 1),
                   2.792481250360578);
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{0, 1}));
}

// ---- Centroids and the refill of empty partitions -----------------------------------------------

TEST(GenerateOptimalCodebook, RoundsEveryCentroidAndKeepsEmptyEntries) {
  // Partition sums 5, 7 and -3 with Freq 2 each; partition 3 is empty.
  Solution s({{2}, {3}, {3}, {4}, {-1}, {-2}}, {}, {{0}, {0}, {0}, {42}}, {0, 0, 1, 1, 2, 2});
  s.codebook.Book[3].Freq = 9;
  GenerateOptimalCodebook(s.trainingset, s.codebook, s.partitioning);
  const int32_t expected[] = {3, 4, -1, 42};  // 2.5, 3.5, -1.5 rounded half up; kept
  const int32_t freqs[] = {2, 2, 2, 0};
  for (int32_t j = 0; j < 4; ++j) {
    EXPECT_EQ(s.codebook.Book[j].Vector[0], expected[j]) << "entry " << j;
    EXPECT_EQ(s.codebook.Book[j].Freq, freqs[j]) << "entry " << j;
  }
  EXPECT_EQ(s.codebook.Book[2].VectorMean, -1);  // -1 exactly
}

TEST(FillEmptyPartitions, WithoutEmptyPartitionsNothingHappens) {
  Solution s({{1}, {5}, {9}}, {}, {{1}, {7}}, {0, 1, 1});
  const MemoryCounters before = GetMemoryCounters();
  FillEmptyPartitions(s.trainingset, s.codebook, s.partitioning);
  EXPECT_EQ(GetMemoryCounters().nallocated, before.nallocated);
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(s.codebook.Book[1].Vector[0], 7);
}

TEST(FillEmptyPartitions, EmptyPartitionsTakeTheLargestWeightedErrorsInOrder) {
  // Partition 0 (code 0) holds vectors 0 to 5 with weighted squared errors 1, 4 x 4, 16, 9 x 2,
  // 0 and 16; partition 2 (code 60) holds vector 6 (error 9).  Empty: 1, 3 and 4.  Candidates:
  // vector 3 (18), then vectors 1 and 2 (16, index order); vector 5 (16) is not strictly greater
  // than the last candidate and stays out.
  Solution s({{1}, {2}, {4}, {3}, {5}, {-4}, {57}}, {1, 4, 1, 2, 0, 1, 1},
             {{0}, {50}, {60}, {70}, {80}}, {0, 0, 0, 0, 0, 0, 2});
  FillEmptyPartitions(s.trainingset, s.codebook, s.partitioning);
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{0, 3, 4, 1, 0, 0, 2}));
  const int32_t vectors[] = {-1, 3, 60, 2, 4};
  const int32_t freqs[] = {2, 2, 0, 4, 1};
  for (int32_t j = 0; j < 5; ++j) {
    EXPECT_EQ(s.codebook.Book[j].Vector[0], vectors[j]) << "entry " << j;
    EXPECT_EQ(s.codebook.Book[j].Freq, freqs[j]) << "entry " << j;
  }
  // Entry 0 is the new centroid of what is left: (1 - 4) / 2 = -1.5, rounded half up to -1.
  EXPECT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
}

TEST(FillEmptyPartitions, NamesAreCopiedWithTheCandidate) {
  Solution s({{0}, {8}}, {}, {{0}, {9}}, {0, 0});
  ChangeVectorName(&s.trainingset.Book[1], "far");
  FillEmptyPartitions(s.trainingset, s.codebook, s.partitioning);
  ASSERT_NE(s.codebook.Book[1].Name, nullptr);
  EXPECT_STREQ(s.codebook.Book[1].Name, "far");
  EXPECT_NE(s.codebook.Book[1].Name, s.trainingset.Book[1].Name);
}

TEST(FillEmptyPartitions, TakingTheOnlyMemberEmptiesItsPartition) {
  // Partition 0 = {(10)} with code (0): error 100, the largest.  Partition 1 = {(20), (21)}.
  // Empty partition 2 takes vector 0, which leaves partition 0 empty with Freq 0; the scan has
  // passed partition 0, so it stays empty.
  {
    Solution s({{10}, {20}, {21}}, {}, {{0}, {20}, {77}}, {0, 1, 1});
    FillEmptyPartitions(s.trainingset, s.codebook, s.partitioning);
    EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{2, 1, 1}));
    EXPECT_EQ(s.partitioning.PartitionSums[0].Freq, 0);
    EXPECT_EQ(s.codebook.Book[0].Freq, 0);
    EXPECT_EQ(s.codebook.Book[0].Vector[0], 0);
    EXPECT_EQ(s.codebook.Book[2].Vector[0], 10);
    EXPECT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
  }
  // Empty partitions 0, 1 and 4.  The largest error is the only member of partition 2, so
  // partition 0 taking it empties partition 2; the scan reaches partition 2 while a candidate
  // remains and fills it, and partition 4, empty from the start, stays empty.
  {
    Solution s({{30}, {10}, {11}, {0}}, {}, {{90}, {91}, {0}, {0}, {93}}, {2, 3, 3, 3});
    FillEmptyPartitions(s.trainingset, s.codebook, s.partitioning);
    EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{0, 2, 1, 3}));
    // Candidates by error: vector 0 (900), 2 (121), 1 (100).
    EXPECT_EQ(s.codebook.Book[2].Vector[0], 10);
    EXPECT_EQ(s.codebook.Book[2].Freq, 1);
    EXPECT_EQ(s.partitioning.PartitionSums[4].Freq, 0);
    EXPECT_EQ(s.codebook.Book[4].Vector[0], 93);
    EXPECT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
  }
}

TEST(FillEmptyPartitions, FewerTrainingVectorsThanEmptyPartitions) {
  Solution s({{4}}, {}, {{0}, {50}, {60}}, {0});
  FillEmptyPartitions(s.trainingset, s.codebook, s.partitioning);
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{1}));
  EXPECT_EQ(s.partitioning.PartitionSums[0].Freq, 0);
  EXPECT_EQ(s.partitioning.PartitionSums[2].Freq, 0);
  EXPECT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
}

// ---- Local repairs after a code vector was replaced ---------------------------------------------

TEST(LocalRepartitioning, FormerMembersEndAtANearestCodeVectorOthersStay) {
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    const int32_t dimension = 1 + round % 4;
    const Vectors training = RandomVectors(random, 70, dimension, 6);
    const Vectors codes = RandomVectors(random, 8, dimension, 6);
    Solution s(training, {}, codes);
    GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 0);
    // Replace code vector r by a training vector, as a swap does.
    const int32_t r = round % 8;
    const std::vector<int32_t> before = MapOf(s.partitioning);
    CopyVector(s.trainingset.Book[random() % training.size()].Vector, s.codebook.Book[r].Vector,
               dimension);
    LocalRepartitioningGeneral(s.trainingset, s.codebook, s.partitioning, r, 0);
    ASSERT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
    for (int32_t i = 0; i < s.trainingset.BookSize; ++i) {
      const int32_t now = s.partitioning.Map[i];
      if (before[i] != r) {
        ASSERT_EQ(now, before[i]) << "vector " << i << " was not a member of " << r;
        continue;
      }
      const int64_t own = PlainDistance(s.codebook, now, s.trainingset.Book[i].Vector);
      for (int32_t j = 0; j < s.codebook.BookSize; ++j) {
        ASSERT_GE(PlainDistance(s.codebook, j, s.trainingset.Book[i].Vector), own)
            << "vector " << i << " in " << now << " is nearer to " << j;
      }
      // Ties keep the vector in r.
      if (now != r) {
        ASSERT_LT(own, PlainDistance(s.codebook, r, s.trainingset.Book[i].Vector));
      }
    }
  }
}

TEST(RepartitionDueToNewVector, OnlyStrictlyNearerVectorsMove) {
  // The new code vector 1 at (4) draws (4) from code (0); vectors equally near stay.
  Solution s({{4}, {2}, {8}, {6}}, {}, {{0}, {4}, {8}}, {0, 0, 2, 2});
  RepartitionDueToNewVectorGeneral(s.trainingset, s.codebook, s.partitioning, 1, 0);
  // (4): 16 -> 0 moves; (2): 4 vs 4 stays; (8): 0 stays; (6): 4 vs 4 stays.
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{1, 0, 2, 2}));
  EXPECT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
}

TEST(RepartitionDueToNewVectors, ListedCodeVectorsInListOrder) {
  // Vector (5) in partition 0 at (0): the listed codes (7) and (3) are equally near, strictly
  // nearer than (0); the first in the list wins.  Vector (1) is nearest to its own code.
  Solution s({{5}, {1}, {9}}, {}, {{0}, {3}, {7}, {9}}, {0, 0, 0});
  const int32_t list[] = {2, 1};
  RepartitionDueToNewVectorsGeneral(s.trainingset, s.codebook, s.partitioning, list, 2, 0);
  // Code 3 (9) is not listed: (9) goes to the nearest listed one, (7).
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{2, 0, 2}));
  EXPECT_TRUE(PartitioningIsConsistent(s.trainingset, s.partitioning));
}

using SearchDeathTest = ::testing::Test;

TEST(SearchDeathTest, UnknownCodesAndNonBinaryData) {
  Solution s({{1}, {3}}, {}, {{0}, {2}});
  EXPECT_EXIT(GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 2),
              testing::ExitedWithCode(255), "ERROR: Unknown error function\\.\n");
  int64_t distance = 0;
  EXPECT_EXIT(FindNearestVector(s.trainingset.Book[0], s.codebook, &distance, 0, 3),
              testing::ExitedWithCode(255), "ERROR: unsupported vector distance metric 3\n");
  EXPECT_EXIT(GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 1),
              testing::ExitedWithCode(255),
              "ERROR: input vector elements should be either 0 or 1000000 \\(was 1\\)\\.");
}

}  // namespace
