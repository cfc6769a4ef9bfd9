// End-to-end tests of the tovek program: the real binary for the command line, its messages and
// its files, and in-process runs with a fixed seed for whole-run properties.
#include "tovek.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "platform.h"
#include "testutil.h"

namespace {

using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kTovek = VQ_TOVEK_PATH;
const std::string kSample = std::string(VQ_DATA_DIR) + "/sample.ts";
const std::string kBanner = "\nTOVEK   Version 0.06   5.3.99\n";

// One record of a test file: its elements, which must lie within 0 to 255 because SetFile stores
// each in a single byte, and its frequency. A frequency of 0 is allowed and stands for a vector
// that never occurs.
struct Entry {
  std::vector<int> v;
  int freq;
};

// A version 2 training-set or codebook file with one-byte elements.
std::string SetFile(const char* kind, int blockSizeX, int blockSizeY,
                    const std::vector<Entry>& entries) {
  // The header carries the sum of the frequencies as well as the number of records, and the two
  // differ as soon as a frequency is not 1. For frequencies 1, 2 and 0 the header says 3 records
  // and a total of 3.
  int total = 0;
  for (const auto& e : entries) total += e.freq;
  std::ostringstream text;
  // The order of these lines matters to a test further down, which picks out the total as the
  // fifth line. The dashed line closes the text part, and binary records follow it directly.
  text << kind << " 2.0\n"
       << blockSizeX << "\n"
       << blockSizeY << "\n"
       << entries.size() << "\n"
       << total << "\n1\n0\n255\n0\n-------------------------------------\n";
  std::string bytes = text.str();
  for (const auto& e : entries) {
    // A record is one zero byte, the elements, then the frequency in four bytes with the highest
    // first. The vector (37, 91) with frequency 2 becomes the seven bytes 0, 37, 91, 0, 0, 0, 2.
    bytes += '\0';
    for (int element : e.v) bytes += static_cast<char>(element);
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes += static_cast<char>((e.freq >> shift) & 255);
  }
  return bytes;
}

std::string TrainingFile(int blockSizeX, int blockSizeY, const std::vector<Entry>& entries) {
  return SetFile("VQ TRAINING SET", blockSizeX, blockSizeY, entries);
}
std::string CodebookFile(int blockSizeX, int blockSizeY, const std::vector<Entry>& entries) {
  return SetFile("VQ CODEBOOK", blockSizeX, blockSizeY, entries);
}

// n different two-dimensional vectors (n <= 251), spread over the plane, with frequencies 1 to 3.
std::vector<Entry> Spread(int n) {
  std::vector<Entry> entries;
  // 251 is prime, so i * 37 gives a different first component for each i below 251, which is where
  // the limit on n comes from. The first entries are (0, 0) with frequency 1, (37, 91) with 2,
  // (74, 182) with 3 and (111, 32) with 1 again. Tests rely on the vectors being distinct when
  // they ask for large codebooks.
  for (int i = 0; i < n; ++i) entries.push_back({{(i * 37) % 251, (i * 91) % 241}, 1 + i % 3});
  return entries;
}

// Tests pass bare names such as "t" and then look for the results with dir.File, so the program
// has to resolve its file names against the given folder.
RunResult Tovek(const std::vector<std::string>& args, const std::string& folder) {
  return testutil::Run(kTovek, args, folder);
}

// The partition numbers of a partitioning file, one per training vector.
std::vector<int> PartitionNumbers(const std::string& path) {
  std::istringstream in(ReadFileBytes(path));
  std::string line;
  // The loop has no body because its condition does the work: it reads up to and including the
  // dashed line, so the next read yields the first number. If no such line exists the stream is
  // used up and the result is empty, which the callers catch by comparing sizes.
  while (std::getline(in, line) && line.find("---") != 0) {
  }
  std::vector<int> numbers;
  while (std::getline(in, line)) numbers.push_back(std::stoi(line));
  return numbers;
}

int64_t Distance(const int32_t* a, const int32_t* b, int dimension) {
  int64_t sum = 0;
  // One factor is widened to 64 bits before the multiplication, so neither the product nor the sum
  // is limited to 32 bits. The difference itself is still taken in 32 bits, which is ample for
  // elements of 0 to 255.
  for (int k = 0; k < dimension; ++k) sum += int64_t{a[k] - b[k]} * (a[k] - b[k]);
  return sum;
}

// ---- Runs of the real program
// --------------------------------------------------------------------

TEST(TovekProgramDeathTest, NoNamesPrintsTheUsageText) {
  TempDir dir;
  const RunResult run = Tovek({"-S5"}, dir.path());
  EXPECT_EQ(run.status, 255);
  // Searching backwards from position 0 can match only at position 0, so a result of 0 means that
  // the output starts with this text. The same idiom is used for the headers in the tests below.
  EXPECT_EQ(run.out.rfind(kBanner + "LS - Local Search algorithm using Swapping Techniques.\n"
                                    "Usage: TOVEK [-option] <training set> <codebook>\n",
                          0),
            0u)
      << run.out;
  // The banner is expected twice, once before the usage text and once more as the very last thing
  // printed.
  EXPECT_TRUE(run.out.ends_with("  Options:\n") == false && run.out.ends_with(kBanner));
  EXPECT_EQ(run.err, "");
}

TEST(TovekProgram, QuietLevelsSelectTheHeader) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(40)));
  const std::string settings =
      "Book size (min)           = 4\n"
      "Number of iterations      = 3\n"
      "Swapping method           = Random swap\n"
      "Number of GLA iterations  = 2\n";

  // Level 2: banner, names and settings, then the search.
  RunResult run = Tovek({"t", "o", "-S4", "-N3"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The names appear with the extensions the program added to "t" and "o". The expected text ends
  // inside the progress line of iteration 0, because the figures after it depend on the random
  // start.
  EXPECT_EQ(run.out.rfind(kBanner + "Training Set:      t.ts\nOutput codebook:   o.cb\n\n" +
                              settings + "\n  0: ",
                          0),
            0u)
      << run.out;
  EXPECT_TRUE(testutil::FileExists(dir.File("o.cb")));
  EXPECT_FALSE(testutil::FileExists(dir.File("o.pa")));

  // Three names and -P add their lines.
  WriteFileBytes(dir.File("c.cb"), CodebookFile(2, 1, {{{1, 2}, 1}, {{100, 90}, 1}}));
  // Here -P stands before the names, so options and names may be mixed. With -G0 the line for the
  // GLA iterations disappears, which is why the shared settings text cannot be reused for this
  // run.
  run = Tovek({"-P", "t", "c", "p", "-S4", "-N3", "-M3", "-G0"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(kBanner + "Training Set:      t.ts\nInput codebook:    c.cb\n"
                                    "Output codebook:   p.cb\nOutput partition:  p.pa\n\n"
                                    "Save partition file       = YES\n"
                                    "Book size (min)           = 4\n"
                                    "Number of iterations      = 3\n"
                                    "Swapping method           = Tabu swap\n\n  0: ",
                          0),
            0u)
      << run.out;
  EXPECT_TRUE(testutil::FileExists(dir.File("p.pa")));

  // Levels 1 and 0: nothing of the header; level 0 prints only the final figure.
  for (const char* level : {"-Q1", "-Q0"}) {
    SCOPED_TRACE(level);
    // The first run left o.cb behind, so without -O these runs would be refused.
    run = Tovek({"t", level, "-O", "o", "-S4", "-N3"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("TOVEK"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Training Set"), std::string::npos) << run.out;
  }
  // After the loop, run still holds the last run, the one with -Q0, so the order of the levels
  // matters. regex_match has to cover the whole output, which rules out even a trailing newline
  // after the two blanks.
  EXPECT_TRUE(std::regex_match(run.out, std::regex(" *[0-9]+\\.[0-9]{4}  "))) << run.out;
}

// An ERROR line ends the run: -S300,200 used to report it and then exit 0 with 200 code vectors.
TEST(TovekProgram, MaxBelowMinIsRefusedBeforeTheWork) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(250)));
  const RunResult run = Tovek({"-S300,200", "-N1", "-Q0", "t", "o"}, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: MaxBookSize (200) < MinBookSize (300).\n");
  EXPECT_FALSE(testutil::FileExists(dir.File("o.cb")));
}

TEST(TovekProgram, InputCodebookKeepsItsSize) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(50)));
  WriteFileBytes(dir.File("c.cb"),
                 CodebookFile(2, 1, {{{10, 10}, 1}, {{200, 10}, 1}, {{10, 200}, 1}}));

  // Without iterations the three code vectors come back, refined by nothing, sorted.
  RunResult run = Tovek({"-S2", "-N0", "-Q0", "t", "c", "o"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  Codebook written{};
  ReadCodebook(dir.File("o.cb").c_str(), written);
  ASSERT_EQ(written.BookSize, 3);
  const int32_t expected[3][2] = {{200, 10}, {10, 200}, {10, 10}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(written.Book[i].Vector[0], expected[i][0]);
    EXPECT_EQ(written.Book[i].Vector[1], expected[i][1]);
  }
  FreeCodebook(written);

  // A search keeps the size too, whether -S is below it, equal or above: the trial records hold
  // the larger of the two.
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"-S2", "-N5"}, {"-S1", "-N5", "-M3", "-G0"}, {"-S3", "-N5"}, {"-S8", "-N5"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-Q0", "-O", "t", "c", "o3"});
    run = Tovek(args, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ReadCodebook(dir.File("o3.cb").c_str(), written);
    EXPECT_EQ(written.BookSize, 3);
    FreeCodebook(written);
  }
  // -S beyond the training set's size does not apply to an initial codebook: this run used to
  // print "ERROR: Training set size (50) < requested codebook size (60)." and then exit 0.  The
  // search's own note stays.
  run = Tovek({"-S60", "-N5", "-Q0", "-O", "t", "c", "o3"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "LS: Training set size (50) < requested codebook size (60).\n");
}

// Each written code vector's frequency is the total frequency of its partition in the
// partitioning written with it, and the codebook's total is the training set's: after a search,
// after none, from a random or from an input codebook.
TEST(TovekProgram, FrequenciesAreThoseOfTheWrittenPartitioning) {
  TempDir dir;
  const std::vector<Entry> entries = Spread(250);
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, entries));
  // The frequencies 5, 1 and 7 are deliberately unlike anything the search can produce: they add
  // up to 13, while the training set adds up to 499. Copying them through to the output would
  // therefore be noticed.
  WriteFileBytes(dir.File("c.cb"),
                 CodebookFile(2, 1, {{{10, 10}, 5}, {{200, 10}, 1}, {{10, 200}, 7}}));
  int trainingTotal = 0;
  for (const Entry& e : entries) trainingTotal += e.freq;
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"-S16", "-N20"},
                                             {"-S16", "-N20", "-M3", "-G1"},
                                             {"-S16", "-N0"},
                                             {"-S3", "-N4", "c"},
                                             {"-S3", "-N0", "c"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = options;
    // The training set goes first and the output name after the options, so an option list that
    // ends in "c" slips the input codebook in between. The names then read t, c, o, and without it
    // t, o.
    args.insert(args.begin(), "t");
    args.insert(args.end(), {"o", "-P", "-O", "-Q0"});
    const RunResult run = Tovek(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    Codebook written{};
    ReadCodebook(dir.File("o.cb").c_str(), written);
    const std::vector<int> numbers = PartitionNumbers(dir.File("o.pa"));
    ASSERT_EQ(numbers.size(), entries.size());
    std::vector<int> partitionFreq(static_cast<std::size_t>(written.BookSize), 0);
    for (std::size_t v = 0; v < numbers.size(); ++v) {
      // These bounds are assertions that end the test, because the number is used as an index two
      // lines further down and a bad one would reach outside the vector.
      ASSERT_GE(numbers[v], 1);
      ASSERT_LE(numbers[v], written.BookSize);
      // Partition numbers count from 1 and the code vectors from 0. Line v of the partitioning
      // belongs to record v of the training file, so the weight can be taken from entries
      // directly.
      partitionFreq[numbers[v] - 1] += entries[v].freq;
    }
    for (int j = 0; j < written.BookSize; ++j) {
      EXPECT_EQ(written.Book[j].Freq, partitionFreq[j]) << "code vector " << j;
    }
    // The header's TotalFreq, the fifth line, before the reader recounts it.
    std::istringstream header(ReadFileBytes(dir.File("o.cb")));
    std::string line;
    // Five reads leave the fifth line in the variable: kind, the two block sizes, the number of
    // code vectors, then the total. For Spread(250) that is 83 rounds of 1 + 2 + 3 plus a final 1,
    // which makes 499.
    for (int k = 0; k < 5; ++k) std::getline(header, line);
    EXPECT_EQ(line, std::to_string(trainingTotal));
    FreeCodebook(written);
  }
}

TEST(TovekProgram, DuplicatesAreReportedFromQuietLevelTwo) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(30)));
  WriteFileBytes(dir.File("c.cb"),
                 CodebookFile(2, 1, {{{10, 10}, 1}, {{200, 10}, 1}, {{10, 10}, 1}}));
  const std::string warning = "WARNING: Final CB contains 1 duplicates.\n";
  // With -N0 nothing moves the code vectors, so the repeated (10, 10) survives to the output and
  // is counted once, as one surplus copy.
  RunResult run = Tovek({"-S3", "-N0", "t", "c", "o2"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with(warning)) << run.out;
  run = Tovek({"-S3", "-N0", "-Q1", "t", "c", "o1"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("WARNING"), std::string::npos) << run.out;
}

TEST(TovekProgramDeathTest, ExistingOutputsAreRefusedBeforeTheSearch) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(40)));
  const std::string header = kBanner +
                             "Training Set:      t.ts\nOutput codebook:   o.cb\n"
                             "Output partition:  o.pa\n\n"
                             "Save partition file       = YES\n"
                             "Book size (min)           = 4\n"
                             "Number of iterations      = 2\n"
                             "Swapping method           = Random swap\n"
                             "Number of GLA iterations  = 2\n\n";
  // There is no -O here, which is what makes an existing output a reason to stop. The last part of
  // the test appends it to the same arguments.
  const std::vector<std::string> args = {"t", "o", "-S4", "-N2", "-P"};

  WriteFileBytes(dir.File("o.cb"), "precious");
  RunResult run = Tovek(args, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, header);  // no progress line: the search never started
  EXPECT_EQ(run.err, "ERROR: File already exists: o.cb\n");
  EXPECT_EQ(ReadFileBytes(dir.File("o.cb")), "precious");

  // Now only the partitioning stands in the way. That o.cb is still absent after the refusal shows
  // that both outputs are checked before either is written.
  std::remove(dir.File("o.cb").c_str());
  WriteFileBytes(dir.File("o.pa"), "precious");
  run = Tovek(args, dir.path());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, header);
  EXPECT_EQ(run.err, "ERROR: File already exists: o.pa\n");
  EXPECT_FALSE(testutil::FileExists(dir.File("o.cb")));

  // -O lets both be replaced.
  std::vector<std::string> overwrite = args;
  overwrite.push_back("-O");
  run = Tovek(overwrite, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir.File("o.cb")).rfind("VQ CODEBOOK", 0), 0u);
  EXPECT_EQ(ReadFileBytes(dir.File("o.pa")).rfind("VQ PARTITIONING", 0), 0u);
}

TEST(TovekProgramDeathTest, RunsThatCannotBeSearchedStopWithTheirMessage) {
  TempDir dir;
  // Five entries, three different vectors that occur: (1,1) twice, (5,5) never, (2,2), (3,3).
  WriteFileBytes(
      dir.File("few.ts"),
      TrainingFile(2, 1, {{{1, 1}, 1}, {{1, 1}, 2}, {{5, 5}, 0}, {{2, 2}, 1}, {{3, 3}, 1}}));
  WriteFileBytes(dir.File("none.ts"), TrainingFile(2, 1, {{{1, 1}, 0}}));
  WriteFileBytes(dir.File("empty.ts"), TrainingFile(2, 1, {}));
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(20)));
  WriteFileBytes(dir.File("empty.cb"), CodebookFile(2, 1, {}));
  WriteFileBytes(dir.File("wide.cb"), CodebookFile(3, 1, {{{1, 2, 3}, 1}}));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-S3", "few", "o"}, ""},  // three are enough for three code vectors
      {{"-S4", "few", "o"},
       "ERROR: Training set has only 3 distinct vectors, fewer than the codebook size (4).\n"},
      {{"-S6", "few", "o"}, "ERROR: Training set size (5) < requested codebook size (6).\n"},
      {{"none", "o"}, "ERROR: Training set has no vectors of positive frequency: none.ts\n"},
      {{"empty", "o"}, "ERROR: Training set has no vectors of positive frequency: empty.ts\n"},
      {{"-S2", "t", "empty", "o"}, "ERROR: Codebook has no code vectors: empty.cb\n"},
      {{"-S2", "t", "wide", "o"},
       "ERROR: Codebook dimension (3) differs from training set dimension (2).\n"},
      {{"missing", "o"}, "ERROR: Cannot find the file: missing.ts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("-Q0");
    args.push_back("-O");
    std::remove(dir.File("o.cb").c_str());
    const RunResult run = Tovek(args, dir.path());
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 255);
    EXPECT_EQ(testutil::FileExists(dir.File("o.cb")), c.err.empty());
  }
}

TEST(TovekProgramDeathTest, PartitioningNameTakesPartInTheNameCheck) {
  TempDir dir;
  WriteFileBytes(dir.File("data.pa"), TrainingFile(2, 1, Spread(20)));
  const std::string clash = "ERROR: Input and output filenames should be different.\n";
  // A name with an extension is kept as it is, while a bare one gets .cb or .pa according to its
  // role. So "data" stands for data.cb and data.pa, and the latter is the training set of the
  // first case.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"data.pa", "data", "-P", "-O"},  // would replace the training set
           {"data.pa", "x.pa", "-P"},        // would replace the codebook just written
           {"data.pa", "o.pa", "o", "-P"},   // would replace the input codebook
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult run = Tovek(args, dir.path());
    EXPECT_EQ(run.status, 255);
    // The message is expected on standard output and without a banner before it. The input
    // codebook o.pa of the third case does not exist, yet the clash is what gets reported, so
    // names are compared before files are opened.
    EXPECT_EQ(run.out, clash);
    EXPECT_EQ(testutil::ListFolder(dir.path()), std::vector<std::string>{"data.pa"});
  }
  // Without -P no partitioning is written, so the name is free.
  const RunResult run = Tovek({"data.pa", "data", "-S4", "-Q0"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(TovekProgram, PartitioningNamesTheNearestCodeVectorsOfTheWrittenCodebook) {
  TempDir dir;
  const std::vector<Entry> entries = Spread(250);
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, entries));
  const RunResult run = Tovek({"-S16", "-N30", "-P", "-Q0", "t", "o"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;

  Codebook trainingSet{};
  Codebook codebook{};
  ReadCodebook(dir.File("t.ts").c_str(), trainingSet);
  ReadCodebook(dir.File("o.cb").c_str(), codebook);
  ASSERT_EQ(codebook.BookSize, 16);
  for (int j = 1; j < 16; ++j) {  // sorted, descending, so also free of duplicates
    // The comparison is strict, so two equal neighbours fail. In a sorted book equal vectors would
    // be neighbours, hence checking adjacent pairs is enough.
    EXPECT_GT(CompareVectors(codebook.Book[j - 1].Vector, codebook.Book[j].Vector, 2), 0) << j;
  }
  const std::vector<int> numbers = PartitionNumbers(dir.File("o.pa"));
  ASSERT_EQ(numbers.size(), entries.size());
  for (std::size_t v = 0; v < numbers.size(); ++v) {
    SCOPED_TRACE(v);
    ASSERT_GE(numbers[v], 1);
    ASSERT_LE(numbers[v], 16);
    const int32_t* vector = trainingSet.Book[v].Vector;
    int64_t nearest = MAXDIST;
    for (int j = 0; j < 16; ++j)
      nearest = std::min(nearest, Distance(vector, codebook.Book[j].Vector, 2));
    // Distances are compared instead of numbers, because two code vectors may be equally near and
    // either is then a correct choice.
    EXPECT_EQ(Distance(vector, codebook.Book[numbers[v] - 1].Vector, 2), nearest);
  }

  // The final figure is the error of the written codebook with the written partitioning.
  Partitioning partitioning{};
  // The training set has to be loaded first, since it is handed to the reader along with the
  // partitioning.
  ReadPartitioning(dir.File("o.pa").c_str(), partitioning, trainingSet);
  char figure[64];
  std::snprintf(
      figure, sizeof figure, "%9.4f  ",
      PrintableError(AverageErrorForSolution(trainingSet, codebook, partitioning, 0), codebook));
  // Because the whole output is compared, this also proves that -Q0 prints nothing else. The
  // figure is recomputed from the files, so a search that reported the error of a different
  // solution than the one it saved would fail.
  EXPECT_EQ(run.out, figure);
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(trainingSet);
}

// ---- In-process runs with a fixed seed
// -----------------------------------------------------------

int64_t FixedClock() {
  return 1000000;
}
// FixedProcessId takes no argument, so the value wanted for a run reaches it through this
// variable.
int64_t processId = 0;
int64_t FixedProcessId() {
  return processId;
}
int EscAlways() {
  // 27 is the character code of the Esc key.
  return 27;
}

// Runs TovekMain in a child process with the clock and process id fixed (and, when asked, the Esc
// key always waiting), in the given folder, capturing its output.
RunResult RunTovekInProcess(const std::vector<std::string>& arguments, const std::string& folder,
                            int64_t pid, bool esc = false) {
  return testutil::RunInChild(
      [&] {
        // The value and the hooks are set inside the child, so they do not carry over into the
        // test process or into the next run. They must be in place before TovekMain starts, as the
        // seed is drawn from them.
        processId = pid;
        platform::SetWallClockForTesting(FixedClock);
        platform::SetProcessIdForTesting(FixedProcessId);
        if (esc) platform::SetKeyPollForTesting(EscAlways);
        return testutil::CallWithArguments(
            "tovek", arguments, [](int argc, char** argv) { return TovekMain(argc, argv); });
      },
      folder);
}

TEST(TovekRun, SameSeedGivesTheSameFilesByteForByte) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), ReadFileBytes(kSample));
  const std::vector<std::string> common = {"t", "-S32", "-N20", "-P", "-Q4"};
  std::vector<std::string> names[3] = {{"a"}, {"b"}, {"c"}};
  RunResult runs[3];
  // The clock is the same in all three runs, so the process id is the one thing that can change
  // the seed: runs 0 and 1 must agree and run 2 must differ.
  const int64_t pids[3] = {4242, 4242, 777};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args = common;
    args.push_back(names[i][0]);
    runs[i] = RunTovekInProcess(args, dir.path(), pids[i]);
    ASSERT_EQ(runs[i].status, 0) << runs[i].err;
  }
  const auto out = [&](int i) {
    std::string text = runs[i].out;
    // The output starts with a single newline, and the first empty line comes after the list of
    // names. Cutting there drops a.cb and b.cb but keeps the settings and the progress lines.
    return text.substr(text.find("\n\n"));  // from the settings on; the names differ
  };
  EXPECT_EQ(out(0), out(1));
  EXPECT_EQ(ReadFileBytes(dir.File("a.cb")), ReadFileBytes(dir.File("b.cb")));
  EXPECT_EQ(ReadFileBytes(dir.File("a.pa")), ReadFileBytes(dir.File("b.pa")));
  // Another process id seeds another search.
  EXPECT_NE(ReadFileBytes(dir.File("a.cb")), ReadFileBytes(dir.File("c.cb")));
}

TEST(TovekRun, EscStillWritesTheResult) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), TrainingFile(2, 1, Spread(100)));
  // The key is already waiting when the search begins, yet iteration 1 is expected to finish. The
  // request thus ends the search between iterations, and the normal writing of codebook and
  // partitioning follows.
  const RunResult run = RunTovekInProcess({"t", "o", "-S8", "-N50", "-P", "-Q2"}, dir.path(), 1,
                                          /*esc=*/true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n  1: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\n  2: "), std::string::npos) << run.out;  // stopped after iteration 1
  EXPECT_TRUE(testutil::FileExists(dir.File("o.cb")));
  EXPECT_EQ(PartitionNumbers(dir.File("o.pa")).size(), 100u);
}

}  // namespace
