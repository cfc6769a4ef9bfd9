// End-to-end tests of the gla program: the real binary on small files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cb.h"
#include "memctrl.h"
#include "testutil.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;

// Runs the gla binary on small files in a temporary folder and checks its exit status, its printed
// text and the files it writes. The fixture writes train.ts before each test and Gla starts the
// program in that folder; the tests then reload the written files with the codebook library and
// calculate errors, distances and frequencies again, so the program's own figures are checked from
// outside. Text is compared character by character, so spacing and number formats count as well as
// values.
const std::string kGla = VQ_GLA_PATH;

// Compared with the whole of standard output, so a change to an option, a default, a range or the
// version line has to be made here too.
const char kUsage[] =
    "\n"
    "GLA   Version 0.01   22.12.26\n"
    "GLA - Generalized Lloyd algorithm with fast nearest-code searches.\n"
    "Usage: GLA [-option] <training set> [<initial codebook>] <output codebook>\n"
    "For example: GLA bridge tmp\n"
    "\n"
    "  Options:\n"
    "  -A[n1,n2,..n4]   = \n"
    "                      n1: Annealing noise\n"
    "                            0 = None (default)\n"
    "                            1 = Code vectors\n"
    "                            2 = Training vectors\n"
    "                            3 = Code and training vectors\n"
    "                      n2: Initial temperature (0..1000000, default=0)\n"
    "                      n3: Cooling type\n"
    "                            0 = Linear\n"
    "                            1 = Proportional (default)\n"
    "                      n4: Cooling step (1..1000000, default=100)\n"
    "  -Cn              = Use current distance (0..1, default=1)\n"
    "  -Dn              = Partial distance search (0..1, default=1)\n"
    "  -In              = Initial codebook (0..1, default=0)\n"
    "  -Jn              = Number of threads (0..1024, default=0)\n"
    "  -Kn              = Checkpoint interval in seconds (0..86400, default=0)\n"
    "  -Mn              = GLA method\n"
    "                            0 = Full search\n"
    "                            1 = Local\n"
    "                            2 = Wu\n"
    "                            3 = TIE\n"
    "                            4 = Local TIE\n"
    "                            5 = MPS\n"
    "                            6 = Local MPS (default)\n"
    "  -Nn              = GLA iterations (max) (0..1000000, default=1000)\n"
    "  -O               = Overwrite existing file (default=NO)\n"
    "  -P               = Save partition file (default=NO)\n"
    "  -Qn              = Quiet level (0..99, default=2)\n"
    "  -Rn              = Random seed (0 = clock) (0..2147483647, default=0)\n"
    "  -Sn              = Codebook size (1..30000, default=256)\n"
    "  -Tn              = Snap to training vectors (0..1, default=0)\n"
    "\n"
    "GLA   Version 0.01   22.12.26\n";

// Google Test builds a new fixture for each test, so every test has its own folder and an output
// name such as "res" can be used in several tests without a clash.
class GlaProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300 vectors of dimension 4 with values 0..255 and frequencies 1..3.
    std::mt19937 random(77);
    // The seed fixes the engine's sequence, but the standard leaves the algorithm of
    // uniform_int_distribution to the library, so the data may differ between platforms. This is
    // why the tests calculate the errors they expect instead of holding fixed figures.
    std::uniform_int_distribution<int32_t> element(0, 255), freq(1, 3);
    Codebook ts;
    CreateNewTrainingSet(ts, 300, 2, 2, 1, 0, 255, 0, "test data");
    int32_t total = 0;
    for (int32_t i = 0; i < ts.BookSize; i++) {
      for (int k = 0; k < 4; k++) ts.Book[i].Vector[k] = element(random);
      ts.Book[i].Freq = freq(random);
      total += ts.Book[i].Freq;
    }
    // The frequencies were stored directly in the vectors, so the total has to be set by hand, and
    // the means are calculated only once all elements are in place.
    ts.TotalFreq = total;
    CalculateVectorMeans(ts);
    WriteCodebook(dir_.File("train.ts").c_str(), ts, 0);
    FreeCodebook(ts);
  }

  RunResult Gla(const std::vector<std::string>& args) {
    return testutil::Run(kGla, args, dir_.path());
  }

  // The error of a codebook file with every training vector at its nearest code vector, as the
  // program prints it.
  std::string NearestError(const std::string& codebookFile) {
    // Works from the written file alone, so it also shows that the codebook on disk is the one
    // whose error was printed.
    Codebook ts, cb;
    ReadCodebook(dir_.File("train.ts").c_str(), ts);
    ReadCodebook(dir_.File(codebookFile).c_str(), cb);
    char text[64];
    // The width, the four decimals and the newline must match the program's output exactly: 12.5
    // becomes two spaces, "12.5000" and a newline.
    std::snprintf(text, sizeof text, "%9.4f\n", AverageErrorCBFast(ts, cb, nullptr, 0));
    FreeCodebook(cb);
    FreeCodebook(ts);
    return text;
  }

  // Returns the last line with its newline, as NearestError does. For "a\nbc\n" end is 4, the
  // search backwards from 3 finds the newline at 1, and the result is "bc\n". With a single line
  // rfind gives npos, which plus 1 wraps to 0, so the whole text is returned.
  static std::string LastLine(const std::string& text) {
    const std::size_t end = text.size() - 1;
    return text.substr(text.rfind('\n', end - 1) + 1);
  }

  TempDir dir_;
};

TEST_F(GlaProgramTest, UsageTextWithoutNames) {
  const RunResult result = Gla({});
  // A parent process sees only the low eight bits of an exit code, so -1 arrives as 255.
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, kUsage);
  // An option without any file name still leads to the usage text.
  EXPECT_EQ(Gla({"-Q3"}).out, kUsage);
}

TEST_F(GlaProgramTest, BannerNamesAndSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string banner = "\nGLA   Version 0.01   22.12.26\nTraining Set:      train.ts\n";
  // The second case shows which lines depend on the arguments: a given initial codebook adds its
  // name and drops the codebook size, and noise adds the temperature and cooling lines. -A3,5 sets
  // only n1 and n2, so cooling keeps its defaults, Proportional and 100.
  const std::vector<Case> cases = {
      {{"-N0", "train", "out"},
       banner + "Output codebook:   out.cb\n\n"
                "Codebook size             = 256\n"
                "GLA iterations (max)      = 0\n"
                "GLA method                = Local MPS\n"
                "Partial distance search   = 1\n"
                "Use current distance      = 1\n"
                "Snap to training vectors  = 0\n"
                "Annealing noise           = None\n"
                "Random seed (0 = clock)   = 0\n\n"},
      {{"-N0", "-P", "-A3,5", "-M2", "train", "init", "out2"},
       banner + "Input codebook:    init.cb\n"
                "Output codebook:   out2.cb\n"
                "Output partition:  out2.pa\n\n"
                "Save partition file       = YES\n"
                "GLA iterations (max)      = 0\n"
                "GLA method                = Wu\n"
                "Partial distance search   = 1\n"
                "Use current distance      = 1\n"
                "Snap to training vectors  = 0\n"
                "Annealing noise           = Code and training vectors\n"
                "Initial temperature       = 5\n"
                "Cooling type              = Proportional\n"
                "Cooling step              = 100\n"
                "Random seed (0 = clock)   = 0\n\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = Gla(c.args);
    // Only the start of the output is compared and the status is not checked, since this test
    // writes no init.cb; the second run need only get as far as printing its settings.
    EXPECT_EQ(result.out.substr(0, c.expected.size()), c.expected);
  }
  // Quiet level 1 prints only the final figure.
  const RunResult quiet = Gla({"-Q1", "-S5", "-R3", "train", "q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, NearestError("q.cb"));
}

TEST_F(GlaProgramTest, RunFromRandomCodebookThenFromItsResult) {
  // The seed must not be 0, which would take the clock and make the repeated run below differ.
  const RunResult first = Gla({"-S12", "-R5", "train", "first"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Iter=   0 ERR="), std::string::npos);
  EXPECT_NE(first.out.find("Iter=   1 ERR="), std::string::npos);
  EXPECT_EQ(LastLine(first.out), NearestError("first.cb"));

  Codebook cb;
  ReadCodebook(dir_.File("first.cb").c_str(), cb);
  EXPECT_EQ(cb.BookSize, 12);
  for (int32_t j = 0; j + 1 < cb.BookSize; j++) {  // sorted, descending data order
    EXPECT_GE(CompareVectors(cb.Book[j].Vector, cb.Book[j + 1].Vector, 4), 0);
  }
  FreeCodebook(cb);

  // The same seed gives the same file; every method reaches a result of its own that is
  // at least as good as its start.
  ASSERT_EQ(Gla({"-Q0", "-S12", "-R5", "train", "again"}).status, 0);
  // The two runs differ in quiet level as well as in name, so this also shows that the level does
  // not affect the codebook.
  EXPECT_EQ(ReadFileBytes(dir_.File("again.cb")), ReadFileBytes(dir_.File("first.cb")));

  for (int method = 0; method < 7; method++) {
    const std::string out = "from" + std::to_string(method);
    const RunResult next = Gla({"-Q2", "-M" + std::to_string(method), "train", "first", out});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("Input codebook:    first.cb\n"), std::string::npos);
    // This compares strings, not numbers. It gives the numeric order because both figures are
    // right-aligned in nine columns with four decimals and a space sorts before a digit: "
    // 980.1234" comes before "1020.5000". It holds up to 9999.9999.
    EXPECT_LE(LastLine(next.out), LastLine(first.out)) << method;
    EXPECT_EQ(LastLine(next.out), NearestError(out + ".cb")) << method;
  }
}

TEST_F(GlaProgramTest, PartitioningNamesNearestCodeVectorsOfTheSortedCodebook) {
  for (const std::string iterations : {"-N0", "-N1000"}) {
    // -O is needed because the second pass writes res.cb and res.pa again.
    const RunResult result = Gla({"-Q0", "-P", "-O", "-S9", "-R11", iterations, "train", "res"});
    ASSERT_EQ(result.status, 0) << result.err;
    Codebook ts, cb;
    ReadCodebook(dir_.File("train.ts").c_str(), ts);
    ReadCodebook(dir_.File("res.cb").c_str(), cb);
    Partitioning p;
    ReadPartitioning(dir_.File("res.pa").c_str(), p, ts);
    for (int32_t i = 0; i < ts.BookSize; i++) {
      // An exhaustive search gives the reference. Distances are compared rather than indices, so
      // when two code vectors are equally near the program may name either. A map that did not
      // follow the sorted order of the codebook would fail here.
      int64_t nearest = MAXDIST;
      for (int32_t j = 0; j < cb.BookSize; j++) {
        nearest =
            std::min(nearest, VectorDistance(cb.Book[j].Vector, ts.Book[i].Vector, 4, MAXDIST, 0));
      }
      EXPECT_EQ(VectorDistance(cb.Book[p.Map[i]].Vector, ts.Book[i].Vector, 4, MAXDIST, 0), nearest)
          << iterations << " vector " << i;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%9.4f\n", AverageErrorForSolution(ts, cb, p, 0));
    // With -Q0 the figure is the entire output, and here it is calculated from the written map
    // instead of a new nearest search.
    EXPECT_EQ(result.out, text) << iterations;
    FreePartitioning(p);
    FreeCodebook(cb);
    FreeCodebook(ts);
  }
}

// A code vector's frequency is the total frequency of its partition: the frequencies written to
// the codebook are the counts of the partitioning written in the same run, also when the run
// stops at its limit while partitions still move, and the codebook is the same without -P.
TEST_F(GlaProgramTest, CodebookFrequenciesAreThoseOfTheWrittenPartitioning) {
  const std::vector<std::vector<std::string>> cases = {
      {"-M0", "-N2"}, {"-M1", "-N2"}, {"-M2", "-N2"},          {"-M3", "-N2"},
      {"-M4", "-N2"}, {"-M5", "-N2"}, {"-M6", "-N3"},          {"-M6", "-N0"},
      {"-T1", "-N2"}, {"-N1000"},     {"-A1,20,0,500", "-N1"},
  };
  Codebook ts;
  ReadCodebook(dir_.File("train.ts").c_str(), ts);
  for (const std::vector<std::string>& options : cases) {
    std::string label;
    for (const std::string& option : options) label += option + " ";
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-Q0", "-O", "-S24", "-R4", "train"});
    // Copied before "plain" is added, so the two runs differ only in -P and the output name. -P
    // then stands after the training set name, which the program has to accept.
    std::vector<std::string> withPartitioning = args;
    withPartitioning.insert(withPartitioning.end(), {"-P", "res"});
    args.push_back("plain");
    ASSERT_EQ(Gla(withPartitioning).status, 0) << label;
    ASSERT_EQ(Gla(args).status, 0) << label;
    EXPECT_EQ(ReadFileBytes(dir_.File("plain.cb")), ReadFileBytes(dir_.File("res.cb"))) << label;

    Codebook cb;
    ReadCodebook(dir_.File("res.cb").c_str(), cb);
    Partitioning p;
    ReadPartitioning(dir_.File("res.pa").c_str(), p, ts);
    // Stops the test on a mismatch, because the loop below uses the codebook's size to index the
    // partition sums.
    ASSERT_EQ(p.PartitionCount, cb.BookSize) << label;
    // Counting the differences gives one message for each case instead of up to 24.
    int32_t differing = 0;
    for (int32_t j = 0; j < cb.BookSize; j++) {
      if (cb.Book[j].Freq != p.PartitionSums[j].Freq) differing++;
    }
    EXPECT_EQ(differing, 0) << label << "of " << cb.BookSize << " frequencies";
    EXPECT_EQ(cb.TotalFreq, ts.TotalFreq) << label;
    FreePartitioning(p);
    FreeCodebook(cb);
  }
  FreeCodebook(ts);
}

TEST_F(GlaProgramTest, NoiseAndSnapping) {
  const RunResult noisy = Gla({"-Q0", "-S6", "-R2", "-A3,20,0,500", "-N3", "train", "noisy"});
  ASSERT_EQ(noisy.status, 0) << noisy.err;
  // Runs at the default quiet level, as the iteration lines are searched below. The temperature
  // goes 20, 15, 10, 5, 0, which takes four steps and so passes the limit of -N3.
  const RunResult lines = Gla({"-S6", "-R2", "-A1,20,0,500", "-N3", "train", "lines"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  // Linear cooling by 5 a step from 20: the temperature keeps the run going for 4 iterations.
  EXPECT_NE(lines.out.find("Iter=   4 ERR="), std::string::npos) << lines.out;
  EXPECT_NE(lines.out.find(" temper.=   0.0000 \n"), std::string::npos) << lines.out;

  const RunResult snapped = Gla({"-Q0", "-S6", "-R2", "-T1", "-P", "train", "snap"});
  ASSERT_EQ(snapped.status, 0) << snapped.err;
  Codebook ts, cb;
  ReadCodebook(dir_.File("train.ts").c_str(), ts);
  ReadCodebook(dir_.File("snap.cb").c_str(), cb);
  // Every code vector must equal some training vector in all four elements; the inner loop ends at
  // the first match.
  for (int32_t j = 0; j < cb.BookSize; j++) {
    bool member = false;
    for (int32_t i = 0; i < ts.BookSize && !member; i++) {
      member = CompareVectors(cb.Book[j].Vector, ts.Book[i].Vector, 4) == 0;
    }
    EXPECT_TRUE(member) << j;
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

TEST_F(GlaProgramTest, RefusedRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // on standard error, or standard output for option errors
  };
  // Creates exists.cb, which the case without -O below must refuse to overwrite.
  ASSERT_EQ(Gla({"-Q0", "-S4", "-R1", "train", "exists"}).status, 0);
  // Several cases lie just outside a limit: method 7 of 0 to 6, cooling step 0 of at least 1, and
  // 301 code vectors for 300 distinct training vectors. In the last case -P turns the output name
  // x into x.pa, which is also the input name.
  const std::vector<Case> cases = {
      {{"-M4", "-C0", "train", "x"}, "ERROR: GLA method 4 needs current distances"},
      {{"-M3", "-C0", "train", "x"}, "ERROR: GLA method 3 needs current distances"},
      {{"-M7", "train", "x"}, "ERROR: Parameter M(1) = 7 is out of range [0,6]."},
      {{"-A1,5,1,0", "train", "x"}, "ERROR: Parameter A(4) = 0 is out of range [1,1000000]."},
      {{"-S4", "train", "exists"}, "ERROR: File already exists: exists.cb"},
      {{"-S301", "train", "x"}, "ERROR: Training set has only 300 distinct vectors"},
      {{"train", "missing", "x"}, "missing.cb"},
      {{"-P", "train", "x.pa", "x"}, "ERROR: Input and output filenames should be different."},
  };
  for (const Case& c : cases) {
    const RunResult result = Gla(c.args);
    EXPECT_EQ(result.status, 255) << c.message;
    // Both streams are joined for the search, so a case need not say which one carries its
    // message.
    EXPECT_NE((result.err + result.out).find(c.message), std::string::npos)
        << c.message << "\n"
        << result.out << result.err;
  }
  EXPECT_FALSE(FileExists(dir_.File("x.cb")));
}

}  // namespace
