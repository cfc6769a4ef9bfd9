// The fixed seed of the local search, in the search itself and through vqtool search.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "ls.h"
#include "memctrl.h"
#include "platform.h"
#include "random.h"
#include "testutil.h"

namespace {

using Vectors = std::vector<std::vector<int32_t>>;

// 300 random 2-D training vectors, the same in every run.
void MakeSet(Codebook& set) {
  std::mt19937 engine(99);
  CreateNewTrainingSet(set, 300, 2, 1, 2, 0, 1000, 0, "");
  for (int32_t i = 0; i < set.BookSize; i++) {
    set.Book[i].Vector[0] = static_cast<int32_t>(engine() % 1000);
    set.Book[i].Vector[1] = static_cast<int32_t>(engine() % 1000);
    set.Book[i].Freq = 1;
  }
  set.TotalFreq = set.BookSize;
  CalculateVectorMeans(set);
}

Vectors CodeVectors(const Codebook& codebook) {
  Vectors vectors;
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    vectors.emplace_back(codebook.Book[i].Vector, codebook.Book[i].Vector + 2);
  }
  return vectors;
}

// One whole search of 8 code vectors with the given seed; returns the code vectors and the error.
Vectors Search(const Codebook& set, int32_t seed, int32_t iterations, double* error) {
  SetLSParameters(0, kRandomSwap, 2, iterations, 8, 8, 0);
  SetLSSeed(seed);
  Codebook codebook;
  Partitioning partitioning;
  CreateNewCodebook(codebook, 8, set);
  CreateNewPartitioning(partitioning, set, 8);
  IterateByLocalSearch(set, codebook, partitioning, 0, error);
  const Vectors vectors = CodeVectors(codebook);
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  SetLSSeed(0);
  return vectors;
}

int64_t FixedClock() {
  return 1000;
}
int64_t FixedProcessId() {
  return 1;
}

TEST(SearchSeed, FixedSeedRepeatsTheSearchExactly) {
  Codebook set;
  MakeSet(set);
  double first = 0, again = 0, other = 0;
  const Vectors a = Search(set, 7, 30, &first);
  EXPECT_EQ(Search(set, 7, 30, &again), a);
  EXPECT_EQ(again, first);
  EXPECT_NE(Search(set, 8, 30, &other), a);

  // The seed is the one the random numbers start from: without trials the codebook is the random
  // draw that follows initrandom(seed).
  double ignored = 0;
  const Vectors initial = Search(set, 12345, 0, &ignored);
  Codebook drawn;
  CreateNewCodebook(drawn, 8, set);
  lsdetail::SearchMoves moves;
  lsdetail::BeginMoves(moves, set, 8, 0);
  initrandom(12345);
  GenerateRandomCodebook(set, drawn);
  lsdetail::EndMoves(moves);
  EXPECT_EQ(CodeVectors(drawn), initial);
  FreeCodebook(drawn);
  FreeCodebook(set);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(SearchSeed, SeedZeroStillSeedsFromTheClockAndProcessId) {
  Codebook set;
  MakeSet(set);
  platform::SetWallClockForTesting(FixedClock);
  platform::SetProcessIdForTesting(FixedProcessId);
  double clock = 0, fixed = 0;
  const Vectors fromClock = Search(set, 0, 10, &clock);
  platform::SetWallClockForTesting(nullptr);
  platform::SetProcessIdForTesting(nullptr);
  EXPECT_EQ(Search(set, 1000 ^ (1 << 2), 10, &fixed), fromClock);
  EXPECT_EQ(fixed, clock);
  FreeCodebook(set);
}

// ---- vqtool search ------------------------------------------------------------------------------

// Standard output without the elapsed-time texts, which depend on the machine.
std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+:[0-9][0-9]:[0-9][0-9]"), "T");
}

// A search run with settings of its own (as vqtool quantize runs it) gives what the same settings
// give when stored, and leaves the stored settings to the searches after it: their swap method,
// seed, run limit, initial codebook and quiet level.
TEST(SearchSettings, OneRunsSettingsLeaveTheStoredOnesAlone) {
  Codebook set;
  MakeSet(set);
  const auto run = [&](const SearchSettings* own, double* error, std::string* out) {
    Codebook codebook;
    Partitioning partitioning;
    CreateNewCodebook(codebook, 8, set);
    CreateNewPartitioning(partitioning, set, 8);
    testing::internal::CaptureStdout();
    if (own != nullptr) {
      RunLocalSearch(*own, set, codebook, partitioning, 0, error);
    } else {
      IterateByLocalSearch(set, codebook, partitioning, 0, error);
    }
    *out = testing::internal::GetCapturedStdout();
    const Vectors vectors = CodeVectors(codebook);
    FreePartitioning(partitioning);
    FreeCodebook(codebook);
    return vectors;
  };
  const auto store = [] {
    SetLSParameters(2, kTabuSwap, 2, 5, 8, 8, 0);
    SetLSSeed(3);
    SetLSRunLimits(12, 0.0);
    SetLSInitialCodebook(kRandomInitial);
  };
  // The one run's settings: another swap, seed and initial codebook, quiet, 10 iterations
  // raised to 40 by its limit.
  SearchSettings own;
  SetSearchParameters(own, 0, kErrorWeightedSwap, 2, 10, 8, 8, 0);
  SetSearchRunLimits(own, 40, 0.0);
  own.Seed = 11;
  own.InitialCodebook = kSpreadInitial;

  double storedError = 0, ownError = 0, again = 0, error = 0;
  std::string storedOut, ownOut, out;
  store();
  const Vectors stored = run(nullptr, &storedError, &storedOut);
  SetLSParameters(0, kErrorWeightedSwap, 2, 40, 8, 8, 0);
  SetLSSeed(11);
  SetLSRunLimits(0, 0.0);
  SetLSInitialCodebook(kSpreadInitial);
  const Vectors ownStored = run(nullptr, &ownError, &ownOut);
  store();
  EXPECT_EQ(run(&own, &error, &out), ownStored);
  EXPECT_EQ(error, ownError);
  EXPECT_EQ(out, ownOut);
  EXPECT_NE(ownStored, stored);
  // The stored settings as they were: 12 iterations, each with its line.
  EXPECT_EQ(run(nullptr, &again, &out), stored);
  EXPECT_EQ(again, storedError);
  EXPECT_NE(storedOut.find(" 12: "), std::string::npos);
  EXPECT_EQ(storedOut.find(" 13: "), std::string::npos);
  EXPECT_EQ(WithoutTimes(out), WithoutTimes(storedOut));
  SetLSSeed(0);
  SetLSRunLimits(0, 0.0);
  SetLSInitialCodebook(kRandomInitial);
  FreeCodebook(set);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(VqtoolSearch, SameSeedSameOutputAndFilesAndTovekSettingsWithTheSeed) {
  testutil::TempDir dir;
  std::string text;
  std::mt19937 engine(5);
  for (int i = 0; i < 400; i++) {
    text += std::to_string(engine() % 500) + " " + std::to_string(engine() % 500) + "\n";
  }
  testutil::WriteFileBytes(dir.File("set.txt"), text);
  ASSERT_EQ(testutil::Run(VQ_VQTOOL_PATH, {"import", "set.txt", "set"}, dir.path()).status, 0);
  const std::vector<std::string> options = {"-S12", "-N40", "-P", "set"};
  auto search = [&](const std::string& out, const std::string& seed) {
    std::vector<std::string> args = {"search", "--seed", seed};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out);
    return testutil::Run(VQ_VQTOOL_PATH, args, dir.path());
  };
  const testutil::RunResult first = search("a", "31");
  ASSERT_EQ(first.status, 0) << first.err;
  const testutil::RunResult again = search("b", "31");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testutil::ReadFileBytes(dir.File("a.cb")), testutil::ReadFileBytes(dir.File("b.cb")));
  EXPECT_EQ(testutil::ReadFileBytes(dir.File("a.pa")), testutil::ReadFileBytes(dir.File("b.pa")));
  std::string expected = WithoutTimes(first.out);
  for (const char* name : {"a.cb", "a.pa"}) {
    expected.replace(expected.find(name), 1, "b");
  }
  EXPECT_EQ(WithoutTimes(again.out), expected);
  EXPECT_NE(first.out.find("Number of GLA iterations  = 2\nRandom seed               = 31\n\n"),
            std::string::npos)
      << first.out;
  const testutil::RunResult other = search("c", "32");
  ASSERT_EQ(other.status, 0);
  EXPECT_NE(testutil::ReadFileBytes(dir.File("c.cb")), testutil::ReadFileBytes(dir.File("a.cb")));

  // tovek with the same options prints the same banner, names and settings, only without the
  // seed, and writes the same files.
  std::vector<std::string> args = options;
  args.push_back("t");
  const testutil::RunResult tovek = testutil::Run(VQ_TOVEK_PATH, args, dir.path());
  ASSERT_EQ(tovek.status, 0) << tovek.err;
  const std::string settings = first.out.substr(0, first.out.find("\n\n  0:"));
  std::string tovekSettings = tovek.out.substr(0, tovek.out.find("\n\n  0:"));
  for (const char* name : {"t.cb", "t.pa"}) {
    tovekSettings.replace(tovekSettings.find(name), 1, "a");
  }
  EXPECT_EQ(settings, tovekSettings + "\nRandom seed               = 31");
  EXPECT_TRUE(testutil::FileExists(dir.File("t.cb")));
  EXPECT_TRUE(testutil::FileExists(dir.File("t.pa")));
}

TEST(VqtoolSearch, SeedErrorsAndTovekErrorsEndWithStatus255) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"search", "-S4", "set", "out"}, "ERROR: vqtool search needs --seed N"},
      {{"search", "--seed", "0", "set", "out"}, "ERROR: invalid seed \"0\""},
      {{"search", "--seed=x1", "set", "out"}, "ERROR: invalid seed \"x1\""},
      {{"search", "--seed", "2147483648", "set", "out"}, "ERROR: invalid seed \"2147483648\""},
      {{"search", "set", "out", "--seed"}, "ERROR: the option --seed needs a value"},
      {{"search", "--seed", "1", "--seed", "2", "set", "out"}, "the seed is given twice"},
      {{"search", "--seed", "1", "missing", "out"}, "ERROR: Cannot find the file: missing.ts"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult run = testutil::Run(VQ_VQTOOL_PATH, c.args, dir.path());
    EXPECT_EQ(run.status, 255) << c.message;
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
  }
  EXPECT_EQ(testutil::ListFolder(dir.path()), std::vector<std::string>{});
}

TEST(VqtoolSearch, IterationCountPastTovekCapAndTimeBudget) {
  testutil::TempDir dir;
  std::string text;
  std::mt19937 engine(9);
  for (int i = 0; i < 200; i++) {
    text += std::to_string(engine() % 500) + " " + std::to_string(engine() % 500) + "\n";
  }
  testutil::WriteFileBytes(dir.File("set.txt"), text);
  ASSERT_EQ(testutil::Run(VQ_VQTOOL_PATH, {"import", "set.txt", "set"}, dir.path()).status, 0);
  auto search = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"search", "--seed", "7"});
    return testutil::Run(VQ_VQTOOL_PATH, args, dir.path());
  };
  // --iterations replaces -N: the same search as -N with that count.
  ASSERT_EQ(search({"--iterations", "25", "-N3", "-S6", "set", "a"}).status, 0);
  ASSERT_EQ(search({"-N25", "-S6", "set", "b"}).status, 0);
  EXPECT_EQ(testutil::ReadFileBytes(dir.File("a.cb")), testutil::ReadFileBytes(dir.File("b.cb")));

  // Past tovek's range of -N: every iteration runs and prints its line.
  const testutil::RunResult many = search({"--iterations=30003", "-S2", "-G0", "set", "c"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_NE(many.out.find("\n30003: "), std::string::npos);
  EXPECT_EQ(many.out.find("\n30004: "), std::string::npos);

  // A time budget stops a search that would run for hours, after a whole iteration, and writes
  // the best codebook.
  const testutil::RunResult timed =
      search({"--time", "0.3", "--iterations", "1000000000", "-S6", "set", "d"});
  ASSERT_EQ(timed.status, 0) << timed.err;
  EXPECT_TRUE(testutil::FileExists(dir.File("d.cb")));
  EXPECT_NE(timed.out.find("\n  1: "), std::string::npos);

  // The budget alone runs past tovek's default of one iteration; a count given with it still
  // ends the search first.
  const testutil::RunResult alone = search({"--time", "0.3", "-S6", "-Q2", "set", "e"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("\n  2: "), std::string::npos);
  const testutil::RunResult counted = search({"--time", "30", "-N3", "-S6", "-Q2", "set", "f"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_NE(counted.out.find("\n  3: "), std::string::npos);
  EXPECT_EQ(counted.out.find("\n  4: "), std::string::npos);
}

TEST(VqtoolSearch, LimitErrorsEndWithStatus255) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--time", "0", "set", "out"}, "ERROR: invalid time \"0\""},
      {{"--time=1.2.3", "set", "out"}, "ERROR: invalid time \"1.2.3\""},
      {{"--time", "-1", "set", "out"}, "ERROR: invalid time \"-1\""},
      {{"--time", ".", "set", "out"}, "ERROR: invalid time \".\""},
      {{"set", "out", "--time"}, "ERROR: the option --time needs a value"},
      {{"--time", "1", "--time", "2", "set", "out"}, "the time is given twice"},
      {{"--iterations", "0", "set", "out"}, "ERROR: invalid iteration count \"0\""},
      {{"--iterations", "1000000001", "set", "out"}, "invalid iteration count \"1000000001\""},
      {{"--iterations=5", "--iterations=6", "set", "out"}, "the iteration count is given twice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"search", "--seed", "1"});
    const testutil::RunResult run = testutil::Run(VQ_VQTOOL_PATH, args, dir.path());
    EXPECT_EQ(run.status, 255) << c.message;
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
  }
  EXPECT_EQ(testutil::ListFolder(dir.path()), std::vector<std::string>{});
}

}  // namespace
