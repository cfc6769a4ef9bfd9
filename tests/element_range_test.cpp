// The element width and value range of the data, across the programs that measure distances
// (tovek, gla, vqtool eval): a range too wide for 64-bit squared distances is refused before any
// search, and an input codebook narrower than the training set is written in the training set's
// width.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cb.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

const std::string kTovek = VQ_TOVEK_PATH;
const std::string kGla = VQ_GLA_PATH;
const std::string kVqtool = VQ_VQTOOL_PATH;

using Vectors = std::vector<std::vector<int32_t>>;

// Writes a training set (or, with `codebook`, a codebook) of the given vectors, frequency 1 each,
// with the given element width, by the programs' own writer.
void WriteSet(const std::string& path, const Vectors& vectors, int32_t bytesPerElement,
              bool codebook = false) {
  const int32_t dimension = static_cast<int32_t>(vectors.at(0).size());
  const int32_t count = static_cast<int32_t>(vectors.size());
  const int32_t maxValue = bytesPerElement == 4 ? 2147483647 : (1 << (8 * bytesPerElement)) - 1;
  Codebook set{};
  CreateNewTrainingSet(set, count, dimension, 1, bytesPerElement, 0, maxValue, 0, "");
  Codebook written{};
  if (codebook) CreateNewCodebook(written, count, set);
  Codebook& target = codebook ? written : set;
  target.TotalFreq = count;
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t k = 0; k < dimension; ++k) target.Book[i].Vector[k] = vectors[i][k];
    target.Book[i].Freq = 1;
  }
  WriteCodebook(path.c_str(), target, 1);
  if (codebook) FreeCodebook(written);
  FreeCodebook(set);
}

// n vectors of dimension 8, alternately near `low` and near `high` (the first two at them), each
// pair moved further inward so that the vectors differ.
Vectors Extremes(int n, int32_t low, int32_t high) {
  Vectors vectors;
  for (int i = 0; i < n; ++i) {
    const int32_t value = i % 2 == 0 ? low + i / 2 : high - i / 2;
    vectors.push_back(std::vector<int32_t>(8, value));
  }
  return vectors;
}

struct ProgramRun {
  const char* name;
  std::string program;
  std::vector<std::string> args;  // in the folder of the files
  const char* output;             // the file it would write, or null
};

TEST(ElementRangeTest, RangeBeyondSixtyFourBitDistancesIsRefusedBeforeTheSearch) {
  TempDir dir;
  const int32_t kMin = -2147483647 - 1;
  const int32_t kMax = 2147483647;
  WriteSet(dir.File("wide.ts"), Extremes(6, kMin, kMax), 4);
  WriteSet(dir.File("wide.cb"), Extremes(2, kMin, kMax), 4, true);
  // Narrow training data, but an input codebook that reaches far beyond it.
  WriteSet(dir.File("narrow.ts"), Extremes(6, 0, 100), 4);
  WriteSet(dir.File("far.cb"), {std::vector<int32_t>(8, 50), std::vector<int32_t>(8, kMin)}, 4,
           true);
  const std::string wide =
      "ERROR: Element values range from -2147483648 to 2147483647: in dimension 8 a squared "
      "distance can reach 147573952520956936200, beyond the 64-bit limit 9223372036854775807.\n";
  const std::string far =
      "ERROR: Element values range from -2147483648 to 100: in dimension 8 a squared distance can "
      "reach 36893491583393020032, beyond the 64-bit limit 9223372036854775807.\n";
  const struct {
    ProgramRun run;
    std::string err;
  } cases[] = {
      {{"tovek", kTovek, {"-S2", "-N3", "-Q0", "-P", "wide", "o"}, "o.cb"}, wide},
      {{"tovek from codebook", kTovek, {"-S2", "-N3", "-Q0", "narrow", "far", "o"}, "o.cb"}, far},
      {{"gla", kGla, {"-S2", "-N3", "-R1", "-Q0", "wide", "o"}, "o.cb"}, wide},
      {{"gla from codebook", kGla, {"-N3", "-Q0", "narrow", "far", "o"}, "o.cb"}, far},
      {{"vqtool eval", kVqtool, {"eval", "wide", "wide"}, nullptr}, wide},
      {{"vqtool eval, far codebook", kVqtool, {"eval", "far", "narrow"}, nullptr}, far},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.name);
    if (c.run.output != nullptr) std::remove(dir.File(c.run.output).c_str());
    const RunResult run = testutil::Run(c.run.program, c.run.args, dir.path());
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");  // no progress line, no figure: nothing was measured
    if (c.run.output != nullptr) {
      EXPECT_FALSE(testutil::FileExists(dir.File(c.run.output)));
    }
  }
}

TEST(ElementRangeTest, WidestRangeThatFitsKeepsItsExactFigures) {
  // In dimension 8 a span of 2^30 - 1 gives squared distances up to 8 (2^30 - 1)^2, just below
  // 2^63; a span of 2^30 reaches 2^63 and is refused.
  TempDir dir;
  const int32_t low = 0;
  WriteSet(dir.File("fits.ts"),
           {std::vector<int32_t>(8, low), std::vector<int32_t>(8, low + (1 << 30) - 1)}, 4);
  WriteSet(dir.File("over.ts"),
           {std::vector<int32_t>(8, low), std::vector<int32_t>(8, low + (1 << 30))}, 4);
  WriteSet(dir.File("c.cb"), {std::vector<int32_t>(8, low)}, 4, true);

  RunResult run = testutil::Run(kVqtool, {"eval", "c", "fits"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // (0 + 8 (2^30 - 1)^2) / 16 elements = 576460751229681664.5, the nearest double printed.
  EXPECT_NE(run.out.find("MSE per element = 576460751229681664.000000\n"), std::string::npos)
      << run.out;
  const ProgramRun searches[] = {
      {"tovek", kTovek, {"-S2", "-N2", "-Q0", "fits", "o"}, "o.cb"},
      {"gla", kGla, {"-S2", "-N2", "-R1", "-Q0", "fits", "o"}, "o.cb"},
  };
  for (const ProgramRun& search : searches) {
    SCOPED_TRACE(search.name);
    run = testutil::Run(search.program, search.args, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // Both training vectors become code vectors: no error at all.
    EXPECT_NE(run.out.find("0.0000"), std::string::npos) << run.out;
    std::remove(dir.File(search.output).c_str());
  }

  run = testutil::Run(kVqtool, {"eval", "c", "over"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "ERROR: Element values range from 0 to 1073741824: in dimension 8 a squared "
            "distance can reach 9223372036854775808, beyond the 64-bit limit "
            "9223372036854775807.\n");
}

TEST(ElementRangeTest, NarrowInputCodebookIsWrittenInTheTrainingSetsWidth) {
  // Two-byte training vectors around 759 and a one-byte codebook: the code vectors move to
  // centroids above 255, which the codebook can hold only in two bytes.
  TempDir dir;
  Vectors training;
  for (int i = 0; i < 12; ++i) {
    const int32_t base = i < 6 ? 10 : 750;
    training.push_back({base + i, base + 2 * i});
  }
  WriteSet(dir.File("t.ts"), training, 2);
  WriteSet(dir.File("c.cb"), {{5, 5}, {200, 200}}, 1, true);
  // A two-byte codebook on one-byte data stays two bytes wide.
  Vectors narrow;
  for (int i = 0; i < 12; ++i) narrow.push_back({i < 6 ? 10 + i : 200 + i, 3 * i});
  WriteSet(dir.File("n.ts"), narrow, 1);
  WriteSet(dir.File("w.cb"), {{5, 5}, {200, 200}}, 2, true);

  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int32_t bytes;
    int32_t maxValue;
  } cases[] = {
      {"tovek", kTovek, {"-S2", "-N3", "-Q0", "t", "c", "o"}, 2, 65535},
      {"tovek without iterations", kTovek, {"-S2", "-N0", "-Q0", "t", "c", "o"}, 2, 65535},
      {"gla", kGla, {"-N3", "-Q0", "t", "c", "o"}, 2, 65535},
      {"tovek, wider codebook", kTovek, {"-S2", "-N3", "-Q0", "n", "w", "o"}, 2, 65535},
      {"gla, wider codebook", kGla, {"-N3", "-Q0", "n", "w", "o"}, 2, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir.File("o.cb").c_str());
    const RunResult run = testutil::Run(c.program, c.args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Codebook written{};
    ReadCodebook(dir.File("o.cb").c_str(), written);
    EXPECT_EQ(written.BytesPerElement, c.bytes);
    EXPECT_EQ(written.MaxValue, c.maxValue);
    EXPECT_EQ(written.BookSize, 2);
    FreeCodebook(written);
  }
  // The searches did reach values beyond one byte.
  const RunResult run =
      testutil::Run(kTovek, {"-S2", "-N3", "-Q0", "-O", "t", "c", "o"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  Codebook written{};
  ReadCodebook(dir.File("o.cb").c_str(), written);
  EXPECT_GT(written.Book[0].Vector[0], 255);
  FreeCodebook(written);
}

}  // namespace
