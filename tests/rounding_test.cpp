// The rounding of every mean: half up, floor(mean + 1/2), for negative, mixed and non-negative
// data alike, in the centroids of the partitions, the centroid of a codebook and the vector
// means, and end to end through tovek and every method of gla.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cb.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// The integer nearest to sum / count, a half going upward, found by search: the m with
// m - 1/2 <= sum / count < m + 1/2, in exact integers.
int32_t NearestIntegerHalfUp(int64_t sum, int64_t count, int32_t low, int32_t high) {
  for (int64_t m = low; m <= high; m++) {
    const __int128 twice = static_cast<__int128>(sum) * 2;
    if (twice >= (2 * m - 1) * static_cast<__int128>(count) &&
        twice < (2 * m + 1) * static_cast<__int128>(count)) {
      return static_cast<int32_t>(m);
    }
  }
  ADD_FAILURE() << "no integer for " << sum << " / " << count;
  return 0;
}

// One weighted set of scalars.
struct Set {
  const char* what;
  std::vector<int32_t> values;
  std::vector<int32_t> freqs;
};

const Set kSets[] = {
    {"negative, mean -2.4 (the issue's gla example)", {-2, -2, -2, -2, -4}, {1, 1, 1, 1, 1}},
    {"negative, exact mean -4 (the issue's tovek example)", {-3, -5}, {2, 2}},
    {"negative half: -1.5 goes up to -1", {-1, -2}, {1, 1}},
    {"negative half: -2.5 goes up to -2", {-2, -3}, {1, 1}},
    {"negative, -2/3", {0, -1}, {1, 2}},
    {"negative, -1/3", {0, -1}, {2, 1}},
    {"mixed, mean -0.5 goes up to 0", {-3, 2}, {1, 1}},
    {"mixed, mean 0.5 goes up to 1", {-2, 3}, {1, 1}},
    {"mixed, mean -7/6", {-9, 5, -3}, {2, 2, 2}},
    {"mixed with weights, mean -1.4", {-100, 97}, {3, 2}},
    {"non-negative, 2.5", {2, 3}, {1, 1}},
    {"non-negative, 7/3", {2, 3}, {2, 1}},
    {"non-negative, 8/3", {2, 3}, {1, 2}},
    {"large magnitudes", {-2147483647, -2147483646}, {1, 1}},
};

TEST(RoundHalfUp, CentroidsAndMeansOfEverySetAreTheNearestIntegerHalvesUpward) {
  for (const Set& set : kSets) {
    SCOPED_TRACE(set.what);
    const int32_t n = static_cast<int32_t>(set.values.size());
    int64_t sum = 0;
    int64_t count = 0;
    int32_t low = set.values[0];
    int32_t high = set.values[0];
    for (int32_t i = 0; i < n; i++) {
      sum += int64_t{set.values[i]} * set.freqs[i];
      count += set.freqs[i];
      low = std::min(low, set.values[i]);
      high = std::max(high, set.values[i]);
    }
    const int32_t expected = NearestIntegerHalfUp(sum, count, low, high);
    EXPECT_EQ(RoundedMean(sum, count), expected);

    // The set as a training set of scalars, all in one partition: its centroid, and the centroid
    // of the codebook of its entries.
    Codebook trainingSet;
    CreateNewTrainingSet(trainingSet, n, 1, 1, 4, low, high, 0, "");
    for (int32_t i = 0; i < n; i++) {
      trainingSet.Book[i].Vector[0] = set.values[i];
      trainingSet.Book[i].Freq = set.freqs[i];
    }
    trainingSet.TotalFreq = static_cast<int32_t>(count);
    Partitioning partitioning;
    CreateNewPartitioning(partitioning, trainingSet, 1);
    BookNode centroid;
    CreateEmptyNode(&centroid, 1);
    PartitionCentroid(partitioning, 0, centroid);
    EXPECT_EQ(centroid.Vector[0], expected);
    int32_t codebookCentroid = 0;
    CodebookCentroid(trainingSet, &codebookCentroid);
    EXPECT_EQ(codebookCentroid, expected);
    FreeNode(&centroid);
    FreePartitioning(partitioning);
    FreeCodebook(trainingSet);

    // The set's values, each repeated by its frequency, as the elements of one vector: its mean.
    std::vector<int32_t> elements;
    for (int32_t i = 0; i < n; i++) elements.insert(elements.end(), set.freqs[i], set.values[i]);
    if (elements.size() <= 16) {
      Codebook one;
      CreateNewTrainingSet(one, 1, static_cast<int32_t>(elements.size()), 1, 4, low, high, 0, "");
      for (std::size_t k = 0; k < elements.size(); k++) one.Book[0].Vector[k] = elements[k];
      CalculateVectorMeans(one);
      EXPECT_EQ(one.Book[0].VectorMean, expected);
      FreeCodebook(one);
    }
  }
}

// ---- the programs ---------------------------------------------------------------------------

class RoundingProgramTest : public testing::Test {
 protected:
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    return testutil::Run(program, args);
  }
  // A training set (or codebook) from lines of text "elements... freq".
  void Import(const std::string& text, const std::string& name, bool codebook = false) {
    testutil::WriteFileBytes(dir_.File(name + ".txt"), text);
    std::vector<std::string> args = {"import", "--freq"};
    if (codebook) args.push_back("--codebook");
    args.insert(args.end(), {dir_.File(name + ".txt"), dir_.File(name)});
    const RunResult run = Run(VQ_VQTOOL_PATH, args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  // The vectors of a codebook file as text, one per line, in the file's order.
  std::string Vectors(const std::string& name) {
    const RunResult run = Run(VQ_VQTOOL_PATH, {"export", dir_.File(name), "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

// The vectors (-3,-3) x 2, (-5,-5) x 2, (10,10), (12,12): the two code vectors are (-4,-4) and
// (11,11), error 1 per element (toward zero, (-3,-3) gave 1.6667).
const char kPairs[] = "-3 -3 2\n-5 -5 2\n10 10 1\n12 12 1\n";

TEST_F(RoundingProgramTest, TovekFindsTheTrueCentroidsOfNegativeData) {
  Import(kPairs, "pairs");
  const RunResult run = Run(VQ_TOVEK_PATH, {"-S2", "-N10", "-R1", "-Q0", File("pairs"), File("o")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "   1.0000  ");
  EXPECT_EQ(Vectors("o.cb"), "11 11\n-4 -4\n");
}

TEST_F(RoundingProgramTest, EveryGlaMethodFindsTheTrueCentroidsOfNegativeData) {
  Import(kPairs, "pairs");
  Import("-3 -3 1\n10 10 1\n", "init", true);
  for (const char* method : {"-M0", "-M1", "-M2", "-M3", "-M4", "-M5", "-M6"}) {
    SCOPED_TRACE(method);
    const RunResult run =
        Run(VQ_GLA_PATH, {method, "-O", "-Q0", File("pairs"), File("init"), File("o")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "   1.0000\n");
    EXPECT_EQ(Vectors("o.cb"), "11 11\n-4 -4\n");
  }
  // One code vector for {-2, -2, -2, -2, -4}: the mean -2.4 gives -2 (toward zero it gave -1).
  Import("-2 4\n-4 1\n", "scalars");
  const RunResult run = Run(VQ_GLA_PATH, {"-S1", "-R1", "-Q0", File("scalars"), File("one")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Vectors("one.cb"), "-2\n");
  EXPECT_EQ(run.out, "   0.8000\n");  // (4 x 0 + 4) / 5 with -2; -1 gave 2.6
}

}  // namespace
