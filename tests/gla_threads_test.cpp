// The data-parallel partition steps give the results of one thread, byte for byte: gla's seven
// methods with and without noise run with -J1 and with more threads than the machine may have
// (the pool is not limited to the processor count), and the optimal partition, the errors of a
// solution and the quality routines of vqtool with one and with several threads in the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "image.h"
#include "memctrl.h"
#include "quality.h"
#include "testutil.h"
#include "workers.h"

namespace {

using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;

// Both program paths are macros that must be defined when this test is compiled.
const std::string kGla = VQ_GLA_PATH;
const std::string kVqtool = VQ_VQTOOL_PATH;

// 1500 vectors of dimension 4 around 24 centres, every tenth a copy of an earlier one (equal
// distances), frequencies 1 to 3: enough vectors for every step to run in many chunks.
void MakeTrainingSet(Codebook& ts) {
  // The fixed seed makes every test start from the same vectors. The draws share one generator, so
  // adding or reordering a draw changes all vectors after it.
  std::mt19937 random(2024);
  std::uniform_int_distribution<int32_t> centre(0, 23), spread(-12, 12), freq(1, 3);
  CreateNewTrainingSet(ts, 1500, 2, 2, 1, 0, 255, 0, "threads");
  int32_t total = 0;
  for (int32_t i = 0; i < ts.BookSize; i++) {
    if (i >= 10 && i % 10 == 0) {
      // The source index i / 3 is always below i, so the copied node is already filled: 10 copies
      // 3, 20 copies 6, and 30 copies 10, which is itself a copy of 3. Several vectors can thus be
      // identical, not just pairs.
      CopyNode(&ts.Book[i / 3], &ts.Book[i], 4);
    } else {
      const int32_t c = centre(random);
      for (int k = 0; k < 4; k++) {
        // The part before the spread lies in 12 to 241, so v lies in 0 to 253 and fits the 0 to
        // 255 given to CreateNewTrainingSet. For c = 23 and k = 3 it is (851 + 549) % 230 + 12 =
        // 32, and the spread moves it to 20 to 44. When c is a multiple of 5 all four components
        // share one base value.
        const int32_t v = (c * 37 + k * 61 * (c % 5)) % 230 + 12 + spread(random);
        ts.Book[i].Vector[k] = v < 0 ? 0 : (v > 255 ? 255 : v);
      }
      ts.Book[i].Freq = freq(random);
    }
    total += ts.Book[i].Freq;
  }
  // The loop writes straight into the nodes, so the total and the means are set here, once all
  // vectors and frequencies are final.
  ts.TotalFreq = total;
  CalculateVectorMeans(ts);
}

// The output with the one line that names the thread count left out.
std::string WithoutThreadsRow(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so a line with
    // these words further in is kept.
    if (line.rfind("Number of threads", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// Each test gets its own directory holding train.ts, which the program runs read under the name
// "train". The set in memory is freed in SetUp because these tests work only through files.
class GlaThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Codebook ts;
    MakeTrainingSet(ts);
    WriteCodebook(dir_.File("train.ts").c_str(), ts, 0);
    FreeCodebook(ts);
  }
  TempDir dir_;
};

TEST_F(GlaThreadsTest, EveryMethodGivesTheBytesOfOneThread) {
  const std::vector<std::string> noises = {"-A0", "-A1,30,0,300", "-A2,30,0,300", "-A3,30,1,2000"};
  std::vector<std::vector<std::string>> cases;
  // Six option sets for each of the seven methods give 42 cases, and the three added below make
  // 45. Each is run with three thread counts, so one more entry here costs three program runs.
  for (int method = 0; method < 7; method++) {
    const std::string m = "-M" + std::to_string(method);
    for (const std::string& noise : noises) cases.push_back({m, noise, "-Q3", "-P"});
    cases.push_back({m, "-D0", "-Q3"});
    cases.push_back({m, "-T1", "-Q2", "-P"});
  }
  cases.push_back({"-M0", "-C0", "-Q3"});  // full search without current distances
  cases.push_back({"-M2", "-Q5"});         // Wu's trace lines, in the order of the vectors
  cases.push_back({"-M6", "-Q0", "-N3"});
  for (const std::vector<std::string>& options : cases) {
    std::string label;
    for (const std::string& option : options) label += option + " ";
    std::string firstOut;
    std::string firstCodebook;
    std::string firstPartition;
    // -J1 must stay first, since its results become the reference for the other two counts.
    for (const char* threads : {"-J1", "-J3", "-J8"}) {
      // The output name is the same for every thread count, so a name printed by the program
      // cannot make the texts differ.
      const std::string out = "result";
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-O", "-S20", "-R7", threads, "train", out});
      // Not every case needs to write a partition file, and one left by an earlier run would be
      // read as the result of this one. Removing a file that is not there fails harmlessly.
      std::remove(dir_.File(out + ".pa").c_str());
      const RunResult result = testutil::Run(kGla, args, dir_.path());
      ASSERT_EQ(result.status, 0) << label << threads << result.err;
      EXPECT_EQ(result.err, "") << label << threads;
      const std::string text = WithoutThreadsRow(result.out);
      const std::string codebook = ReadFileBytes(dir_.File(out + ".cb"));
      // A missing file counts as an empty string, so a partition file with content that only some
      // thread counts write shows up as a mismatch.
      const std::string partition = testutil::FileExists(dir_.File(out + ".pa"))
                                        ? ReadFileBytes(dir_.File(out + ".pa"))
                                        : std::string();
      // firstOut is still empty on the -J1 run, which stores its results and skips the
      // comparisons. The codebook must not be empty, or three runs that wrote nothing would agree
      // with each other.
      if (firstOut.empty()) {
        ASSERT_FALSE(codebook.empty()) << label;
        // The runs iterate (their lines are seen from quiet level 2 on).
        EXPECT_TRUE(label.find("-Q0") != std::string::npos ||
                    text.find("Iter=   1") != std::string::npos)
            << label;
        firstOut = text;
        firstCodebook = codebook;
        firstPartition = partition;
        continue;
      }
      EXPECT_EQ(text, firstOut) << label << threads;
      EXPECT_EQ(codebook, firstCodebook) << label << threads;
      EXPECT_EQ(partition, firstPartition) << label << threads;
    }
  }
}

// The row depends on the option being given, not on its value: -J0 lists it with 0, while a run
// without -J has no such row. The count 1025 must end with status 255.
TEST_F(GlaThreadsTest, TheThreadsRowIsListedOnlyWhenSet) {
  const RunResult plain = testutil::Run(kGla, {"-N0", "-S5", "train", "a"}, dir_.path());
  const RunResult zero = testutil::Run(kGla, {"-N0", "-S5", "-J0", "train", "z"}, dir_.path());
  EXPECT_NE(zero.out.find("Number of threads         = 0\n"), std::string::npos) << zero.out;
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Number of threads"), std::string::npos);
  const RunResult set = testutil::Run(kGla, {"-N0", "-S5", "-J2", "train", "b"}, dir_.path());
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("Number of threads         = 2\n"), std::string::npos) << set.out;
  const RunResult refused = testutil::Run(kGla, {"-J1025", "train", "c"}, dir_.path());
  EXPECT_EQ(refused.status, 255);
}

// ---- The library steps in the process ----------------------------------------------------------

class ThreadedStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTrainingSet(ts_);
    CreateNewCodebook(cb_, 30, ts_);
    // The entries are training vectors spread over the set; the last index is 29 * 47 = 1363,
    // within the 1500 vectors.
    for (int32_t j = 0; j < cb_.BookSize; j++) CopyNode(&ts_.Book[j * 47], &cb_.Book[j], 4);
  }
  void TearDown() override {
    // The thread count outlives the test that sets it, so it goes back to 1 here. TearDown also
    // runs after a failed assertion, so the next test does not inherit 8 threads.
    platform::SetWorkerThreads(1);
    FreeCodebook(cb_);
    FreeCodebook(ts_);
  }
  Codebook ts_;
  Codebook cb_;
};

// Everything a partitioning holds: the map, the chains in order, the counts and the sums.
std::vector<int64_t> Contents(const Partitioning& p, int32_t dimension) {
  std::vector<int64_t> all;
  for (int32_t i = 0; i < p.TrainingSetSize; i++) all.push_back(p.Map[i]);
  for (int32_t j = 0; j < p.PartitionCount; j++) {
    for (int32_t v = p.First[j]; v != -1; v = p.Next[v]) all.push_back(v);
    all.push_back(-1);
    all.push_back(p.VectorCount[j]);
    all.push_back(p.PartitionSums[j].Freq);
    for (int32_t k = 0; k < dimension; k++) all.push_back(p.PartitionSums[j].Sum[k]);
  }
  return all;
}

TEST_F(ThreadedStepsTest, OptimalPartitionAndErrorsMatchOneThread) {
  for (const int errorFunction : {0, 11, 12}) {
    std::vector<int64_t> first;
    double firstError = 0.0;
    double firstSolution = 0.0;
    double firstFast = 0.0;
    for (const int32_t threads : {1, 3, 8}) {
      platform::SetWorkerThreads(threads);
      Partitioning p;
      // A new partitioning for each thread count keeps the result of the previous count from
      // hiding a step that did not run.
      CreateNewPartitioning(p, ts_, cb_.BookSize);
      const double error = GenerateOptimalPartitioningGeneral(ts_, cb_, p, errorFunction);
      const double solution = AverageErrorForSolution(ts_, cb_, p, errorFunction);
      const double fast = AverageErrorCBFast(ts_, cb_, nullptr, errorFunction);
      const std::vector<int64_t> contents = Contents(p, 4);
      FreePartitioning(p);
      if (threads == 1) {
        first = contents;
        firstError = error;
        firstSolution = solution;
        firstFast = fast;
        // The error returned by the partition step must equal the one computed afterwards from the
        // finished partition. These comparisons of doubles are exact, so adding the same terms in
        // another order could already fail them through rounding.
        EXPECT_EQ(error, solution) << errorFunction;
        continue;
      }
      EXPECT_EQ(contents, first) << errorFunction << " threads " << threads;
      EXPECT_EQ(error, firstError) << errorFunction << " threads " << threads;
      EXPECT_EQ(solution, firstSolution) << errorFunction << " threads " << threads;
      EXPECT_EQ(fast, firstFast) << errorFunction << " threads " << threads;
    }
  }
}

TEST_F(ThreadedStepsTest, CentroidsMatchOneThread) {
  Partitioning p;
  CreateNewPartitioning(p, ts_, cb_.BookSize + 2);  // two partitions stay empty
  platform::SetWorkerThreads(1);
  // The partition is built once with one thread and serves both codebooks, so a difference below
  // can come only from the centroid step.
  GenerateOptimalPartitioningGeneral(ts_, cb_, p, 0);
  Codebook one;
  Codebook many;
  CreateNewCodebook(one, cb_.BookSize + 2, ts_);
  CreateNewCodebook(many, cb_.BookSize + 2, ts_);
  GenerateOptimalCodebook(ts_, one, p);
  platform::SetWorkerThreads(8);
  GenerateOptimalCodebook(ts_, many, p);
  for (int32_t j = 0; j < one.BookSize; j++) {
    EXPECT_EQ(one.Book[j].Freq, many.Book[j].Freq) << j;
    EXPECT_EQ(CompareVectors(one.Book[j].Vector, many.Book[j].Vector, 4), 0) << j;
  }
  FreeCodebook(many);
  FreeCodebook(one);
  FreePartitioning(p);
}

TEST_F(ThreadedStepsTest, DecodingAndCentroidIndexMatchOneThread) {
  // A 70 x 45 image: 18 x 12 blocks of 4 x 4, the last column and row of blocks at the edges.
  Image image;
  // 17 blocks cover 68 columns and 11 cover 44 rows, so the last column of blocks has 2 pixels
  // inside the image and the last row has 1.
  CreateImage(image, 70, 45, 1, 255);
  std::mt19937 random(5);
  std::uniform_int_distribution<int32_t> pixel(0, 255);
  for (int32_t k = 0; k < 70 * 45; k++) image.Samples[k] = pixel(random);
  Codebook blocks;
  CreateNewTrainingSet(blocks, 40, 4, 4, 1, 0, 255, 0, "blocks");
  for (int32_t j = 0; j < blocks.BookSize; j++) {
    for (int32_t k = 0; k < 16; k++) blocks.Book[j].Vector[k] = pixel(random);
  }
  std::vector<Image> decoded(2);
  std::vector<int32_t> index;
  for (const int32_t threads : {1, 8}) {
    platform::SetWorkerThreads(threads);
    DecodeImage(image, blocks, decoded[threads == 1 ? 0 : 1]);
    index.push_back(CentroidIndex(ts_, cb_));
  }
  EXPECT_EQ(index[0], index[1]);
  ASSERT_EQ(decoded[0].Width, decoded[1].Width);
  // Samples is a plain pointer, so the pixels are copied into vectors to compare values instead of
  // addresses.
  EXPECT_EQ(std::vector<int32_t>(decoded[0].Samples, decoded[0].Samples + 70 * 45),
            std::vector<int32_t>(decoded[1].Samples, decoded[1].Samples + 70 * 45));
  for (Image& d : decoded) FreeImage(d);
  FreeCodebook(blocks);
  FreeImage(image);
}

TEST_F(ThreadedStepsTest, VqtoolEvalPrintsTheErrorOfOneThread) {
  TempDir dir;
  WriteCodebook(dir.File("t.ts").c_str(), ts_, 0);
  WriteCodebook(dir.File("c.cb").c_str(), cb_, 0);
  platform::SetWorkerThreads(1);
  char expected[64];
  // The expected line is computed in this process with one thread, while the program runs with its
  // own setting. The match holds to the six printed decimals, not to the last bit.
  std::snprintf(expected, sizeof expected, "MSE per element = %.6f\n",
                AverageErrorCBFast(ts_, cb_, nullptr, 0));
  const RunResult result = testutil::Run(kVqtool, {"eval", "c", "t", "c"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
  // The codebook is given as both the first and the last name, so it is compared with itself and
  // the index must be 0. The trailing space keeps a longer number that begins with 0 from
  // matching.
  EXPECT_NE(result.out.find("Centroid Index  = 0 "), std::string::npos) << result.out;
}

}  // namespace
