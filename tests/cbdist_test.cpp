#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "cb.h"
#include "distkernel.h"
#include "memctrl.h"
#include "partition_check.h"
#include "solution_fixture.h"

namespace {

constexpr int32_t kOne = 1000000;  // a set element of binary data

int64_t Distance(const std::vector<int32_t>& code, const std::vector<int32_t>& training, int metric,
                 int64_t bound = MAXDIST) {
  return VectorDistance(code.data(), training.data(), static_cast<int32_t>(code.size()), bound,
                        metric);
}

// The exact squared distance, clamped to the signed 64-bit range.
int64_t ExactSquaredDistance(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  unsigned __int128 sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const __int128 d = static_cast<__int128>(a[k]) - b[k];
    sum += static_cast<unsigned __int128>(d * d);
  }
  return sum > static_cast<unsigned __int128>(MAXDIST) ? MAXDIST : static_cast<int64_t>(sum);
}

// ---- Metric 0 -------------------------------------------------------------------------------

TEST(SquaredDistance, Examples) {
  EXPECT_EQ(Distance({1, 2, 3}, {1, 2, 3}, 0), 0);
  EXPECT_EQ(Distance({0, 0}, {3, 4}, 0), 25);
  EXPECT_EQ(Distance({0, 0}, {3, 4}, 0, 26), 25);
  // Stopped distances are not below their bound.
  EXPECT_GE(Distance({0, 0}, {3, 4}, 0, 9), 9);
  EXPECT_GE(Distance({0, 0}, {3, 4}, 0, 25), 25);
  EXPECT_GE(Distance({0, 0, 100, 7, 1, 1}, {3, 4, -100, 7, 1, 1}, 0, 10), 10);
}

TEST(SquaredDistance, WideElementsAreExactOrSaturate) {
  // 3037000499^2 = 9223372030926249001 is just below 2^63: exact, also with more terms that fit.
  EXPECT_EQ(Distance({3037000499 - 2147483647, 0}, {-2147483647, 3}, 0), 9223372030926249010);
  EXPECT_EQ(Distance({3037000499 - 2147483647, 0, 0, 1, 5}, {-2147483647, 3, 0, 0, 5}, 0),
            9223372030926249011);
  // Squares beyond the signed range, and sums that pass it, saturate and stay not below the bound.
  const int32_t lo = std::numeric_limits<int32_t>::min();
  const int32_t hi = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(Distance({lo}, {hi}, 0), MAXDIST);
  EXPECT_EQ(Distance({lo, 0, lo, 0, lo, 0, lo, 0, lo}, {hi, 0, hi, 0, hi, 0, hi, 0, hi}, 0),
            MAXDIST);
  EXPECT_EQ(Distance({2000000000, 2000000000, 2000000000}, {-2000000000, -2000000000, 0}, 0),
            MAXDIST);
}

// The fast kernel against the element-by-element reference: the same decision "below the bound
// or not" for every bound, and the same value, the true sum, whenever it is below.
TEST(SquaredDistance, FastKernelAgreesWithReference) {
  std::mt19937_64 random(20261222);
  struct Range {
    int32_t lo, hi;
  };
  const Range ranges[] = {
      {0, 1},
      {0, 255},
      // The widest ranges of the narrow kernel: 16-bit differences up to 32767 (dimension 1 and
      // 2), and sums up to 2^31 in the 8-element lanes.
      {0, 32767},
      {-4000, 4000},
      {-40000, 40000},
      {-(1 << 29), 1 << 29},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}};
  for (const Range range : ranges) {
    std::uniform_int_distribution<int32_t> element(range.lo, range.hi);
    for (int32_t dimension = 1; dimension <= 72; ++dimension) {
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<int32_t> a(dimension), b(dimension);
        for (int32_t k = 0; k < dimension; ++k) {
          a[k] = element(random);
          // Some vectors share most elements, so that small distances and zeros occur.
          b[k] = trial % 3 == 0 && k % 4 != 0 ? a[k] : element(random);
        }
        const int64_t exact = ExactSquaredDistance(a, b);
        std::uniform_int_distribution<int64_t> anyBound(0, exact == 0 ? 1 : exact);
        const int64_t bounds[] = {std::numeric_limits<int64_t>::min(),
                                  -1,
                                  0,
                                  1,
                                  exact - 1,
                                  exact,
                                  exact + (exact < MAXDIST ? 1 : 0),
                                  anyBound(random),
                                  anyBound(random) / 2,
                                  MAXDIST};
        for (const int64_t bound : bounds) {
          const int64_t plain =
              distkernel::SquaredDistancePlain(a.data(), b.data(), dimension, bound);
          const int64_t fast = VectorDistance(a.data(), b.data(), dimension, bound, 0);
          ASSERT_EQ(fast < bound, plain < bound)
              << "dimension " << dimension << " bound " << bound << " exact " << exact;
          ASSERT_EQ(plain < bound, exact < bound);
          if (plain < bound) {
            ASSERT_EQ(fast, exact) << "dimension " << dimension;
            ASSERT_EQ(plain, exact);
          }
          // The narrow kernel with the stop keeps the same contract wherever the data fit it.
          if (distkernel::NarrowKernelFits(dimension, range.lo, range.hi)) {
            const int64_t narrow =
                distkernel::SquaredDistanceNarrowBounded(a.data(), b.data(), dimension, bound);
            ASSERT_EQ(narrow < bound, exact < bound)
                << "dimension " << dimension << " bound " << bound << " exact " << exact;
            if (exact < bound) {
              ASSERT_EQ(narrow, exact) << "dimension " << dimension;
            }
          }
        }
        ASSERT_EQ(VectorDistance(a.data(), b.data(), dimension, MAXDIST, 0), exact);
        // The byte kernel, on the elements minus the lowest, wherever they fit in bytes.
        if (static_cast<int64_t>(range.hi) - range.lo <= 255) {
          std::vector<uint8_t> x(dimension), y(dimension);
          for (int32_t k = 0; k < dimension; ++k) {
            x[k] = static_cast<uint8_t>(a[k] - range.lo);
            y[k] = static_cast<uint8_t>(b[k] - range.lo);
          }
          for (const int64_t bound : bounds) {
            const int64_t bytes =
                distkernel::SquaredDistanceBytes(x.data(), y.data(), dimension, bound);
            ASSERT_EQ(bytes < bound, exact < bound)
                << "dimension " << dimension << " bound " << bound << " exact " << exact;
            if (exact < bound) {
              ASSERT_EQ(bytes, exact) << "dimension " << dimension;
            }
          }
        }
        // The narrow kernel is exact wherever the data fit it.
        if (distkernel::NarrowKernelFits(dimension, range.lo, range.hi)) {
          ASSERT_EQ(distkernel::SquaredDistanceNarrow(a.data(), b.data(), dimension), exact)
              << "dimension " << dimension;
        }
      }
    }
  }
}

// The range test of the narrow kernels over a set and a codebook: either may widen the range, and
// the limits are those of NarrowKernelFits (differences up to 32767, sums below 2^31).
TEST(SquaredDistance, NarrowDistancesFitTheRangeOfSetAndCodebook) {
  struct Case {
    const char* label;
    int32_t dimension;
    int32_t setLow, setHigh;
    int32_t codeLow, codeHigh;
    bool fits;
  };
  // 32767^2 = 1073676289: two of them stay below 2^31, three do not.
  const Case cases[] = {
      {"bytes in 64-D", 64, 0, 255, 0, 255, true},
      {"the codebook widens the range", 64, 0, 255, -10000, 255, false},
      {"negative elements", 2, -16384, 16383, 0, 0, true},
      {"widest difference, 2-D", 2, 0, 32767, 0, 0, true},
      {"widest difference, 3-D", 3, 0, 32767, 0, 0, false},
      {"difference beyond 16 bits", 1, 0, 32768, 0, 0, false},
      {"sum just below 2^31", 33, 0, 8066, 0, 0, true},
      {"sum just at 2^31", 33, 0, 8067, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Vectors training(3, std::vector<int32_t>(c.dimension, c.setLow));
    training[1].back() = c.setHigh;
    const Vectors codes = {std::vector<int32_t>(c.dimension, c.codeLow),
                           std::vector<int32_t>(c.dimension, c.codeHigh)};
    Solution s(training, {1, 1, 1}, codes);
    EXPECT_EQ(NarrowDistancesFit(s.trainingset, &s.codebook), c.fits);
    // Without the codebook only the set counts.
    EXPECT_EQ(NarrowDistancesFit(s.trainingset, nullptr),
              distkernel::NarrowKernelFits(c.dimension, c.setLow, c.setHigh));
  }
}

// ---- Metrics 1, 11, 12 ------------------------------------------------------------------------

TEST(OtherMetrics, Examples) {
  struct Case {
    std::vector<int32_t> code, training;
    int metric;
    int64_t expected;
  };
  const Case cases[] = {
      {{250000, 0, 1000000}, {kOne, 0, 0}, 1, 11965784},  // 2 + 0 + 9.9657... bits
      {{0}, {kOne}, 1, 9965784},                          // a code element of 0 counts as 1000
      {{kOne, 0, kOne, 0}, {kOne, 0, kOne, 0}, 1, 0},
      {{kOne, 0, kOne}, {kOne, kOne, 0}, 11, 666667},
      {{kOne, 0, kOne}, {kOne, kOne, 0}, 12, 500000},
      {{0, 0, 0}, {0, 0, 0}, 11, 0},  // no non-zero element: an exact match
      {{0, 0, 0}, {0, 0, 0}, 12, 0},
      {{7, 0}, {7, 0}, 11, 0},
      {{7, 3}, {0, 2}, 12, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Distance(c.code, c.training, c.metric), c.expected) << "metric " << c.metric;
  }
}

TEST(OtherMetrics, CodeLengthStopsAtTheBound) {
  // Each element costs 9.97 bits; a bound of 5 bits stops after the first one.
  EXPECT_GE(Distance({0, 0, 0}, {kOne, kOne, kOne}, 1, 5000000), 5000000);
  EXPECT_EQ(Distance({0, 0, 0}, {kOne, kOne, kOne}, 1, 30000000), 29897353);  // 29.8973528...
  // Elements after the stop are not examined, so a non-binary one there goes unnoticed.
  EXPECT_GE(Distance({0, 0}, {kOne, 5}, 1, 1000000), 1000000);
}

TEST(DistType, MapsEveryKnownCode) {
  for (const int code : {0, 1, 11, 12}) EXPECT_EQ(DistType(code), code);
}

using DistanceDeathTest = ::testing::Test;

TEST(DistanceDeathTest, FatalMessages) {
  EXPECT_EXIT(Distance({0, 0}, {kOne, 1}, 1), testing::ExitedWithCode(255),
              "ERROR: input vector elements should be either 0 or 1000000 \\(was 1\\)\\.");
  EXPECT_EXIT(Distance({0}, {0}, 5), testing::ExitedWithCode(255),
              "ERROR: unsupported vector distance metric 5\n");
  EXPECT_EXIT(Distance({0}, {0}, -1), testing::ExitedWithCode(255),
              "ERROR: unsupported vector distance metric -1\n");
  EXPECT_EXIT(DistType(5), testing::ExitedWithCode(255),
              "ERROR: Unknown error function 5 \\(DistType\\)\\.");
}

// ---- Errors of a solution ---------------------------------------------------------------------

TEST(AverageError, MeanSquaredErrorIsWeightedPerElement) {
  // Squared distances 8 and 4, frequencies 1 and 3, dimension 2: (8 + 12) / (2 x 4).
  Solution s({{2, 2}, {0, 2}}, {1, 3}, {{0, 0}, {2, 2}}, {0, 1});
  EXPECT_DOUBLE_EQ(AverageErrorForSolution(s.trainingset, s.codebook, s.partitioning, 0), 2.5);
  // Metric 11: r = 2/2 for the first vector, 1/(1 + 1) for the second.
  EXPECT_DOUBLE_EQ(AverageErrorForSolution(s.trainingset, s.codebook, s.partitioning, 11),
                   (1000000.0 + 3 * 500000.0) / 8);
}

TEST(AverageError, LargeTrainingSetsNeitherWrapTheDivisorNorTheSum) {
  // Dimension 16 x total frequency 2^28 is 2^32, zero as a 32-bit product; the weighted sum
  // (distance near 2^62 times 2^28) passes 64 bits.
  Vectors one = {std::vector<int32_t>(16, 0)};
  Vectors code = {std::vector<int32_t>(16, 0)};
  code[0][0] = 1 << 30;
  code[0][1] = 1 << 30;
  code[0][2] = 1 << 30;
  Solution s(one, {1 << 28}, code);
  const double expected = 3.0 * std::ldexp(1.0, 60) / 16;
  EXPECT_DOUBLE_EQ(AverageErrorForSolution(s.trainingset, s.codebook, s.partitioning, 0), expected);
  EXPECT_DOUBLE_EQ(AverageErrorCBFast(s.trainingset, s.codebook, nullptr, 0), expected);
  EXPECT_DOUBLE_EQ(GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 0),
                   expected);
}

TEST(AverageError, StochasticComplexityExamples) {
  // Two one-element binary vectors, frequency 1 each.
  Solution one({{kOne}, {0}}, {1, 1}, {{500000}}, {0, 0}, 1);
  EXPECT_DOUBLE_EQ(AverageErrorForSolution(one.trainingset, one.codebook, one.partitioning, 1),
                   1.792481250360578);  // (1 + lg 6) / 2
  Solution two({{kOne}, {0}}, {1, 1}, {{kOne}, {0}}, {0, 1}, 1);
  EXPECT_DOUBLE_EQ(AverageErrorForSolution(two.trainingset, two.codebook, two.partitioning, 1),
                   2.792481250360578);  // (lg 12 + 2) / 2
  // The same figure from the nearest-code evaluation, which builds its own partition.
  const MemoryCounters before = GetMemoryCounters();
  EXPECT_DOUBLE_EQ(AverageErrorCBFast(two.trainingset, two.codebook, nullptr, 1),
                   2.792481250360578);
  EXPECT_EQ(GetMemoryCounters().allocated, before.allocated);
}

TEST(AverageError, PartitioningIsMeasuredAgainstItsOwnCentroids) {
  // Partition 0 holds (0) and (3): centroid 2 (1.5 rounds up), squared errors 4 and 1.
  // Partition 1 holds (10) twice as often: centroid 10.  Partition 2 is empty.
  Solution s({{0}, {3}, {10}}, {1, 1, 2}, {{50}, {60}, {70}}, {0, 0, 1});
  const MemoryCounters before = GetMemoryCounters();
  EXPECT_DOUBLE_EQ(AverageErrorForPartitioning(s.trainingset, s.partitioning, 0), 5.0 / 4);
  EXPECT_EQ(GetMemoryCounters().allocated, before.allocated);
  EXPECT_EQ(GetMemoryCounters().nallocated - before.nallocated,
            GetMemoryCounters().ndeallocated - before.ndeallocated);
}

TEST(AverageError, PrintableErrorIsPerVectorForBinaryData) {
  Codebook binary{};
  binary.BlockSizeX = 4;
  binary.BlockSizeY = 4;
  binary.MaxValue = 1;
  EXPECT_DOUBLE_EQ(PrintableError(0.25, binary), 4.0);
  binary.MaxValue = 255;
  EXPECT_DOUBLE_EQ(PrintableError(0.25, binary), 0.25);
}

// ---- Codebook error by nearest-code search ----------------------------------------------------

TEST(AverageErrorCBFast, EqualsTheErrorOfTheOptimalPartition) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> element(0, 9);
  Vectors training(60, std::vector<int32_t>(3));
  std::vector<int32_t> freqs(60);
  for (std::size_t i = 0; i < training.size(); ++i) {
    for (int32_t& x : training[i]) x = element(random);
    freqs[i] = 1 + static_cast<int32_t>(i % 4);
  }
  Vectors codes(training.begin(), training.begin() + 7);
  // A poor starting partition: the result must not depend on where the searches start.
  std::vector<int32_t> map(training.size());
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<int32_t>((i * 5) % 7);
  Solution s(training, freqs, codes, map);
  const double fromStart0 = AverageErrorCBFast(s.trainingset, s.codebook, nullptr, 0);
  const double fromMap = AverageErrorCBFast(s.trainingset, s.codebook, &s.partitioning, 0);
  EXPECT_EQ(MapOf(s.partitioning), map);  // not changed
  const double optimal =
      GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, 0);
  EXPECT_DOUBLE_EQ(fromStart0, optimal);
  EXPECT_DOUBLE_EQ(fromMap, optimal);
  EXPECT_DOUBLE_EQ(AverageErrorForSolution(s.trainingset, s.codebook, s.partitioning, 0), optimal);
  for (const int metric : {11, 12}) {
    EXPECT_DOUBLE_EQ(
        AverageErrorCBFast(s.trainingset, s.codebook, nullptr, metric),
        GenerateOptimalPartitioningGeneral(s.trainingset, s.codebook, s.partitioning, metric));
  }
}

TEST(AverageErrorCBFast, CodebookAgainstCodebookCountsEveryEntryOnce) {
  // Entries (2, 2) with Freq 5 and (2, 0) with Freq 1 at squared distances 8 and 4 from the one
  // code vector (0, 0): as a codebook each counts once, (8 + 4) / (2 x 2) = 3.
  Codebook model{};
  MakeTrainingSet(model, {{0, 0}});
  Codebook entries{};
  Codebook codebook{};
  MakeCodebook(entries, model, {{2, 2}, {2, 0}});
  entries.Book[0].Freq = 5;
  entries.Book[1].Freq = 1;
  entries.TotalFreq = 6;
  MakeCodebook(codebook, model, {{0, 0}});
  EXPECT_DOUBLE_EQ(AverageErrorCBFast(entries, codebook, nullptr, 0), 3.0);
  // The same entries as a training set are weighted: (40 + 4) / (2 x 6).
  SetVerString(entries.VersionString, TSFILE);
  EXPECT_DOUBLE_EQ(AverageErrorCBFast(entries, codebook, nullptr, 0), 44.0 / 12);
  FreeCodebook(entries);
  FreeCodebook(codebook);
  FreeCodebook(model);
}

using AverageErrorDeathTest = ::testing::Test;

TEST(AverageErrorDeathTest, UnknownErrorFunction) {
  Solution s({{1}}, {1}, {{1}});
  EXPECT_EXIT(AverageErrorForSolution(s.trainingset, s.codebook, s.partitioning, 7),
              testing::ExitedWithCode(255), "ERROR: Unknown error function\\.\n");
  EXPECT_EXIT(AverageErrorForPartitioning(s.trainingset, s.partitioning, 7),
              testing::ExitedWithCode(255), "ERROR: Unknown error function\\.\n");
  EXPECT_EXIT(AverageErrorCBFast(s.trainingset, s.codebook, nullptr, 7),
              testing::ExitedWithCode(255), "ERROR: Unknown error function\\.\n");
}

}  // namespace
