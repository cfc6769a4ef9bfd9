// The local search on several threads gives what it gives on one: the same searches with -J1 and
// with three threads and five speculative trial workers, compared by their output files, byte for
// byte, and by their printed lines with the elapsed times taken out.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ls.h"
#include "platform.h"
#include "testutil.h"
#include "tovek.h"

namespace {

using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kSample = std::string(VQ_DATA_DIR) + "/sample.ts";

// Speculative trial workers of the threaded runs: more than their threads.
constexpr int kWorkers = 5;
constexpr int kThreads = 3;

struct Entry {
  std::vector<int> v;
  int freq;
};

// A version 2 training-set (or codebook) file of two-dimensional one-byte vectors.
std::string SetFile(const char* kind, const std::vector<Entry>& entries) {
  int total = 0;
  for (const auto& e : entries) total += e.freq;
  std::ostringstream text;
  text << kind << " 2.0\n2\n1\n"
       << entries.size() << "\n"
       << total << "\n1\n0\n255\n0\n-------------------------------------\n";
  std::string bytes = text.str();
  for (const auto& e : entries) {
    bytes += '\0';
    for (int element : e.v) bytes += static_cast<char>(element);
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes += static_cast<char>((e.freq >> shift) & 255);
  }
  return bytes;
}

// n vectors spread over the plane with frequencies 1 to 7; with `copies` > 1 every vector is
// there that many times.
std::string SpreadSet(int n, int copies) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < copies; ++c) {
      entries.push_back({{(i * 37) % 251, (i * 91) % 241}, 1 + (i * 5) % 7});
    }
  }
  return SetFile("VQ TRAINING SET", entries);
}

// n vectors in 16 tight clusters (elements within 3 of the cluster's centre): most partitions of a
// good solution are left out of a trial by their radius.
std::string ClusterSet(int n) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) {
    const int cluster = i % 16;
    entries.push_back({{10 + 15 * cluster + (i * 7) % 7 - 3, 240 - 14 * cluster + (i * 5) % 7 - 3},
                       1 + (i * 3) % 4});
  }
  return SetFile("VQ TRAINING SET", entries);
}

int64_t FixedClock() {
  return 1000000;
}
int64_t FixedProcessId() {
  return 4242;
}
int EscAlways() {
  return 27;
}

struct Search {
  RunResult run;
  std::string codebook;
  std::string partitioning;
  int workers = 0;
  int trialThreads = 0;
  int handOver = 0;  // the iteration the trial workers took over from
};

// tovek with the arguments and -J<threads> in a child process, in a folder of its own holding
// the training set `set` as t.ts (and `codebook` as c.cb when not empty), writing o.cb (o.pa).
Search RunSearch(const std::vector<std::string>& arguments, const std::string& set,
                 const std::string& codebook, int threads, int workers, bool esc,
                 int trialThreads = 0, bool handOver = false) {
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), set);
  if (!codebook.empty()) WriteFileBytes(dir.File("c.cb"), codebook);
  std::vector<std::string> args = arguments;
  args.push_back("-J" + std::to_string(threads));
  Search search;
  search.run = testutil::RunInChild(
      [&] {
        platform::SetWallClockForTesting(FixedClock);
        platform::SetProcessIdForTesting(FixedProcessId);
        if (esc) platform::SetKeyPollForTesting(EscAlways);
        lsdetail::ForceSpeculationWidthForTesting(workers);
        lsdetail::ForceTrialThreadsForTesting(trialThreads, handOver);
        const int status = testutil::CallWithArguments(
            "tovek", args, [](int argc, char** argv) { return TovekMain(argc, argv); });
        std::fprintf(stderr, "workers=%d trial threads=%d hand-over=%d\n",
                     static_cast<int>(lsdetail::SpeculationWidthInUse()),
                     static_cast<int>(lsdetail::TrialThreadsInUse()),
                     static_cast<int>(lsdetail::HandOverIteration()));
        return status;
      },
      dir.path());
  search.codebook = ReadFileBytes(dir.File("o.cb"));
  if (testutil::FileExists(dir.File("o.pa"))) search.partitioning = ReadFileBytes(dir.File("o.pa"));
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(search.run.err, m, std::regex("workers=([0-9]+)"));
    return m;
  }();
  if (!found.empty()) search.workers = std::stoi(found[1]);
  std::smatch spread;
  if (std::regex_search(search.run.err, spread, std::regex("trial threads=([0-9]+)"))) {
    search.trialThreads = std::stoi(spread[1]);
  }
  std::smatch takeOver;
  if (std::regex_search(search.run.err, takeOver, std::regex("hand-over=([0-9]+)"))) {
    search.handOver = std::stoi(takeOver[1]);
  }
  return search;
}

// The printed lines without their elapsed times and without the thread count of the settings.
std::string Comparable(const std::string& out) {
  const std::string timeless =
      std::regex_replace(out, std::regex("  [0-9]+:[0-9]{2}:[0-9]{2}"), "");
  return std::regex_replace(timeless, std::regex("Number of threads *= [0-9]+\n"), "");
}

// How many of the progress lines at quiet level 4 mark a kept trial.
int KeptTrials(const std::string& out) {
  int kept = 0;
  for (std::size_t at = out.find("(+)"); at != std::string::npos; at = out.find("(+)", at + 1)) {
    ++kept;
  }
  return kept;
}

struct Case {
  const char* label;
  std::vector<std::string> arguments;  // besides the names t [c] o and -J
  const char* set;                     // "sample", "spread" (frequencies), "duplicates",
                                       // "clusters"
  bool fromCodebook;                   // start from a good codebook, c.cb
  bool speculates;                     // whether the threaded run uses several trial workers
  bool esc;
  // With more than 0, the threaded run takes one trial at a time, its partition steps on this
  // many threads (forced, so also on small sets and on few processors).
  int trialThreads = 0;
  // Then, once few trials are kept, the trial workers take over, as on a large set.
  bool handOver = false;
};

std::string SetOf(const char* name) {
  const std::string kind = name;
  if (kind == "spread") return SpreadSet(200, 1);
  if (kind == "duplicates") return SpreadSet(40, 4);
  if (kind == "clusters") return ClusterSet(1200);
  return ReadFileBytes(kSample);
}

// A good codebook of 16 code vectors for the camera blocks, from a long one-thread search: few
// trials from it are kept.
std::string GoodCodebook() {
  static const std::string codebook =
      RunSearch({"t", "o", "-S16", "-N300", "-R3", "-Q0"}, ReadFileBytes(kSample), "", 1, 0, false)
          .codebook;
  return codebook;
}

TEST(LocalSearchThreads, ThreadedSearchesGiveTheBytesOfOneThread) {
  const Case cases[] = {
      {"random swap", {"-S32", "-N60", "-R5", "-Q4"}, "sample", false, true, false},
      {"tabu swap", {"-S32", "-N60", "-R5", "-M3", "-Q4"}, "sample", false, true, false},
      {"no swap", {"-S32", "-N8", "-R5", "-M0", "-Q4"}, "sample", false, true, false},
      {"no GLA", {"-S32", "-N60", "-R5", "-G0", "-Q4"}, "sample", false, true, false},
      {"five GLA", {"-S32", "-N40", "-R5", "-G5", "-Q4"}, "sample", false, true, false},
      {"quiet 0", {"-S16", "-N40", "-R6", "-Q0"}, "sample", false, true, false},
      {"quiet 1", {"-S16", "-N40", "-R6", "-Q1"}, "sample", false, true, false},
      {"quiet 2", {"-S16", "-N40", "-R6", "-Q2"}, "sample", false, true, false},
      {"quiet 3", {"-S16", "-N40", "-R6", "-Q3"}, "sample", false, true, false},
      {"quiet 5", {"-S16", "-N10", "-R6", "-M3", "-Q5"}, "sample", false, false, false},
      {"partitioning", {"-S32", "-N40", "-R7", "-P", "-Q4"}, "sample", false, true, false},
      {"frequencies", {"-S12", "-N80", "-R8", "-P", "-Q4"}, "spread", false, true, false},
      {"duplicates", {"-S12", "-N80", "-R8", "-M3", "-P", "-Q4"}, "duplicates", false, true, false},
      {"one code vector", {"-S1", "-N10", "-R9", "-Q4"}, "spread", false, true, false},
      {"two code vectors", {"-S2", "-N30", "-R9", "-M3", "-Q4"}, "spread", false, true, false},
      {"most kept", {"-S128", "-N20", "-G5", "-R3", "-Q4"}, "sample", false, true, false},
      {"few kept", {"-S16", "-N80", "-R5", "-Q4"}, "sample", true, true, false},
      {"Esc", {"-S16", "-N50", "-R4", "-P", "-Q4"}, "spread", false, true, true},
      // Partitions left out by their radius and looked at by their ranking.
      {"clusters", {"-S16", "-N80", "-R5", "-P", "-Q4"}, "clusters", false, true, false},
      {"clusters, spread start and weighted swap",
       {"-S20", "-N80", "-R6", "-I1", "-M4", "-P", "-Q4"},
       "clusters",
       false,
       true,
       false,
       0},
      // One trial at a time, each on several threads.
      {"trial threads: random swap",
       {"-S32", "-N60", "-R5", "-P", "-Q4"},
       "sample",
       false,
       false,
       false,
       4},
      {"trial threads: tabu swap, five GLA",
       {"-S32", "-N40", "-R5", "-M3", "-G5", "-Q4"},
       "sample",
       false,
       false,
       false,
       3},
      {"trial threads: clusters, spread start, weighted swap",
       {"-S20", "-N80", "-R6", "-I1", "-M4", "-P", "-Q4"},
       "clusters",
       false,
       false,
       false,
       4},
      {"trial threads: frequencies",
       {"-S12", "-N80", "-R8", "-P", "-Q4"},
       "spread",
       false,
       false,
       false,
       2},
      {"trial threads: duplicates",
       {"-S12", "-N80", "-R8", "-M3", "-P", "-Q4"},
       "duplicates",
       false,
       false,
       false,
       3},
      // So many code vectors that the chunks keep no sums of their own: the calling thread makes
      // them with the moves.
      {"trial threads: a codebook too large for the chunks' sums",
       {"-S2100", "-N4", "-R5", "-P", "-Q4"},
       "sample",
       false,
       false,
       false,
       2},
      {"trial threads: from a good codebook",
       {"-S16", "-N80", "-R5", "-Q4"},
       "sample",
       true,
       false,
       false,
       4},
      {"trial threads, then trial workers",
       {"-S24", "-N200", "-R5", "-P", "-Q4"},
       "sample",
       false,
       true,
       false,
       3,
       true},
      {"trial threads, then trial workers, tabu swap",
       {"-S16", "-N200", "-R7", "-M3", "-Q4"},
       "clusters",
       false,
       true,
       false,
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "t");
    if (c.fromCodebook) arguments.push_back("c");
    arguments.push_back("o");
    const std::string set = SetOf(c.set);
    const std::string codebook = c.fromCodebook ? GoodCodebook() : "";
    const Search one = RunSearch(arguments, set, codebook, 1, 0, c.esc);
    const Search many = RunSearch(arguments, set, codebook, kThreads,
                                  c.trialThreads > 0 && !c.handOver ? 0 : kWorkers, c.esc,
                                  c.trialThreads, c.handOver);
    ASSERT_EQ(one.run.status, 0) << one.run.err;
    ASSERT_EQ(many.run.status, 0) << many.run.err;
    EXPECT_EQ(one.workers, 1);
    EXPECT_EQ(many.workers, c.speculates ? kWorkers : 1);
    EXPECT_EQ(one.trialThreads, 1);
    EXPECT_EQ(many.trialThreads, c.trialThreads > 0 ? c.trialThreads : 1);
    EXPECT_FALSE(one.codebook.empty());
    EXPECT_EQ(many.codebook, one.codebook);
    EXPECT_EQ(many.partitioning, one.partitioning);
    EXPECT_EQ(Comparable(many.run.out), Comparable(one.run.out));
    // The trial workers took over after the first span of trials, before the end.
    if (c.handOver) {
      EXPECT_GT(many.handOver, 64);
      EXPECT_LT(many.handOver, 200);
    } else {
      EXPECT_EQ(many.handOver, 0);
    }
    if (std::string(c.label) == "most kept") {
      EXPECT_GE(KeptTrials(one.run.out), 15);
    }
    if (std::string(c.label) == "few kept") {
      EXPECT_LE(KeptTrials(one.run.out), 4);
    }
    if (c.esc) {
      EXPECT_EQ(one.run.out.find("\n  2: "), std::string::npos);
    }
  }
}

TEST(LocalSearchThreads, ThreadsAndSeedAreListedOnlyWhenGiven) {
  const std::string set = SpreadSet(60, 1);
  const Search plain = RunSearch({"t", "o", "-S4", "-N3", "-R0"}, set, "", 0, 0, false);
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  // -J is always given here; a run without either option lists neither.
  EXPECT_NE(plain.run.out.find("Number of threads         = 0\nRandom seed               = 0\n"),
            std::string::npos)
      << plain.run.out;
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), set);
  const RunResult run = testutil::RunInChild(
      [] {
        return testutil::CallWithArguments(
            "tovek", {"t", "o", "-S4", "-N3"},
            [](int argc, char** argv) { return TovekMain(argc, argv); });
      },
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("Number of threads"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Random seed"), std::string::npos) << run.out;
}

TEST(LocalSearchThreads, SeedOptionGivesTheSearchOfTheSeed) {
  const std::string set = SpreadSet(120, 1);
  const Search seeded = RunSearch({"t", "o", "-S8", "-N30", "-R11", "-Q0"}, set, "", 2, 0, false);
  const Search again = RunSearch({"t", "o", "-S8", "-N30", "-R11", "-Q0"}, set, "", 2, 0, false);
  const Search other = RunSearch({"t", "o", "-S8", "-N30", "-R12", "-Q0"}, set, "", 2, 0, false);
  EXPECT_EQ(seeded.codebook, again.codebook);
  EXPECT_NE(seeded.codebook, other.codebook);
  // The seed of vqtool search is the same seed.
  TempDir dir;
  WriteFileBytes(dir.File("t.ts"), set);
  const RunResult run = testutil::RunInChild(
      [] {
        return testutil::CallWithArguments(
            "tovek", {"t", "o", "-S8", "-N30", "-Q0"},
            [](int argc, char** argv) { return TovekMain(argc, argv, 11); });
      },
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir.File("o.cb")), seeded.codebook);
}

}  // namespace
