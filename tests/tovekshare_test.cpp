// The run of tovek over shares (TovekMainOverShares: the outline over a process group, each
// process reading and searching only its share, the draws, sums, refills and errors combined, the
// partitioning written from the shares) without MPI, on the forked processes of socket_group.h.
// Every output file, the leader's standard output (its elapsed times masked) and the status must
// be those of tovek, byte for byte, for P = 1 to 4 with one thread or two in every process, for
// every swap method, every initial codebook (the sampled starts' sample drawn over the shares,
// and their draw on the whole set when the set is too small for a sample), an input codebook with
// empty partitions, a set whose draws mostly meet code vectors, shares smaller than a partition and
// more processes than vectors; the trials' partition steps spread over threads within each process;
// and the refusals end every process with one message.  These run in every build, the sanitizer
// builds included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cb.h"
#include "cbfile.h"
#include "ls.h"
#include "partfile.h"
#include "platform.h"
#include "socket_group.h"
#include "testutil.h"
#include "tovek.h"

namespace {

using socketgroup::GroupRun;
using socketgroup::RunGroup;
using socketgroup::Split;
using testutil::ReadFileBytes;
using testutil::TempDir;

// A training set of `count` vectors of dimension 2 in a few clusters, with frequencies 1 to 3.
void WriteSampleSet(const std::string& path, int32_t count) {
  TrainingSet set{};
  CreateNewTrainingSet(set, count, 2, 1, 1, 0, 255, 0, nullptr);
  uint32_t state = 777;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t centre = (i * 5) % 7;
    for (int32_t k = 0; k < 2; ++k) {
      state = state * 1103515245u + 12345u;
      set.Book[i].Vector[k] = (centre * 31 + k * 17 + static_cast<int32_t>((state >> 16) % 19));
    }
    set.Book[i].Freq = 1 + i % 3;
  }
  WriteCodebook(path.c_str(), set, 1);
  FreeCodebook(set);
}

// A set of `count` entries holding only `distinct` different vectors, most of the frequency on
// the first of them: the draws keep meeting vectors that are code vectors already.
void WriteRepeatedSet(const std::string& path, int32_t count, int32_t distinct) {
  TrainingSet set{};
  CreateNewTrainingSet(set, count, 2, 1, 1, 0, 255, 0, nullptr);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t v = (i * 7) % distinct;
    set.Book[i].Vector[0] = v * 13;
    set.Book[i].Vector[1] = 200 - v * v;
    set.Book[i].Freq = v == 0 ? 40 : 1 + i % 2;
  }
  WriteCodebook(path.c_str(), set, 1);
  FreeCodebook(set);
}

// An initial codebook of four code vectors, two of them far from every training vector.
void WriteFarCodebook(const std::string& path, const std::string& setPath) {
  TrainingSet set{};
  ReadCodebook(setPath.c_str(), set);
  socketgroup::WriteCodeVectors(path, set, {{0, 0}, {100, 100}, {250, 250}, {255, 0}});
  FreeCodebook(set);
}

// The printed lines with the elapsed times ("h:mm:ss" at the end of a line) masked: two runs of
// tovek itself may differ there by a second.
std::string MaskTimes(const std::string& text) {
  static const std::regex time("[0-9]+:[0-9]{2}:[0-9]{2}\n");
  return std::regex_replace(text, time, "h:mm:ss\n");
}

// Esc at the sixth key poll of every process: a stop request after the same iteration.
int polls = 0;
int EscAtSixthPoll() {
  return ++polls == 6 ? 27 : -1;
}

int TovekEntry(int argc, char** argv) {
  return TovekMain(argc, argv);
}

class TovekOverSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSampleSet(dir_.File("set.ts"), 300);
    WriteSampleSet(dir_.File("large.ts"), 1100);
    WriteSampleSet(dir_.File("small.ts"), 5);
    WriteSampleSet(dir_.File("tiny.ts"), 3);
    WriteRepeatedSet(dir_.File("repeated.ts"), 60, 9);
    WriteFarCodebook(dir_.File("far.cb"), dir_.File("set.ts"));
  }

  // tovek's run of args in folder one/.
  testutil::RunResult RunTovek(const std::vector<std::string>& args) {
    const std::string one = Folder("one");
    return testutil::RunInChild(
        [&] { return testutil::CallWithArguments("tovek", args, TovekEntry); }, one);
  }

  // The run of args over `processes` processes in folder many/, which must give the printed lines
  // (times masked) and the files of tovek's run `one`.
  void ExpectBytesOfTovek(const std::vector<std::string>& args, int32_t processes,
                          const testutil::RunResult& one) {
    const std::string many = Folder("many");
    const GroupRun run = RunGroup(TovekMainOverShares, processes, {args}, many);
    for (const int status : run.Status) EXPECT_EQ(status, 0) << run.Err;
    EXPECT_EQ(MaskTimes(run.Out), MaskTimes(one.out));
    for (const char* file : {"out.cb", "out.pa"}) {
      EXPECT_EQ(ReadFileBytes(many + "/" + file), ReadFileBytes(dir_.File("one/") + file));
    }
  }

  std::string Folder(const char* name) {
    const std::string path = dir_.File(name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
    return path;
  }

  TempDir dir_;
};

TEST_F(TovekOverSharesTest, EveryRowGivesTheBytesOfTovekForEveryNumberOfProcessesAndThreads) {
  const char* rows[] = {
      "-P -M0 -S8 -N3 -R3 -Q3 ../set.ts out.cb",
      "-P -M1 -S8 -N15 -R3 -Q2 ../set.ts out.cb",
      "-P -M3 -S8 -N15 -R4 -Q5 ../set.ts out.cb",
      "-P -M4 -S8 -N15 -R5 -Q4 ../set.ts out.cb",
      "-P -M1 -S8 -N10 -R6 -I1 -Q3 ../set.ts out.cb",
      "-P -M4 -N10 -R7 -Q3 ../set.ts ../far.cb out.cb",
      "-P -M1 -S2 -N8 -R8 -Q3 ../small.ts out.cb",
      "-P -M3 -S2 -N6 -R9 -Q3 ../tiny.ts out.cb",
      "-P -M1 -S8 -N12 -R10 -Q4 ../repeated.ts out.cb",
      "-P -M4 -S8 -N12 -R11 -I1 -Q3 ../repeated.ts out.cb",
      "-P -M1 -S9 -N5 -R12 -Q4 ../repeated.ts out.cb",
      "-P -M4 -S4 -N10 -R13 -I3 -Q5 ../large.ts out.cb",
      "-P -M1 -S4 -N8 -R14 -I2 -Q3 ../large.ts out.cb",
      "-P -M1 -S2 -N8 -R15 -I2 -Q3 ../small.ts out.cb",
  };
  for (const char* row : rows) {
    for (const char* threads : {"-J1", "-J2"}) {
      std::vector<std::string> args = Split(row);
      args.insert(args.begin(), threads);
      const testutil::RunResult one = RunTovek(args);
      ASSERT_TRUE(one.exited && one.status == 0) << row << "\n" << one.err;
      ASSERT_TRUE(testutil::FileExists(dir_.File("one/out.pa")));
      for (const int32_t processes : {1, 2, 3, 4}) {
        SCOPED_TRACE(std::string(row) + " " + threads + " on " + std::to_string(processes));
        ExpectBytesOfTovek(args, processes, one);
      }
    }
  }
}

// The trials' partition steps on two threads within every process (a large set would choose
// that itself), over shares: the same bytes as tovek.
TEST_F(TovekOverSharesTest, TrialStepsSpreadOverThreadsInEveryProcessGiveTheBytesOfTovek) {
  lsdetail::ForceTrialThreadsForTesting(2);
  for (const char* row : {"-J2 -P -M1 -S12 -N20 -R3 -Q3 ../set.ts out.cb",
                          "-J2 -P -M4 -N12 -R7 -Q3 ../set.ts ../far.cb out.cb"}) {
    const std::vector<std::string> args = Split(row);
    const testutil::RunResult one = RunTovek(args);
    ASSERT_TRUE(one.exited && one.status == 0) << row << "\n" << one.err;
    for (const int32_t processes : {2, 4}) {
      SCOPED_TRACE(std::string(row) + " on " + std::to_string(processes));
      ExpectBytesOfTovek(args, processes, one);
    }
  }
  lsdetail::ForceTrialThreadsForTesting(0);
}

// With checkpoints on, a stop request ends every process at the checkpoint (status 0, no output),
// which the leader writes with every share's state; the same command then resumes each process
// from its own state and writes the bytes of tovek's run without the break.  The checkpoint
// belongs to its number of processes: another number is refused, with one message, and leaves it
// intact.
TEST_F(TovekOverSharesTest, AStoppedRunResumesFromItsCheckpointToTheBytesOfTovek) {
  for (const char* row : {"-J1 -P -M1 -S8 -N15 -R3 -Q2 -K60 ../set.ts out.cb",
                          "-J2 -P -M3 -N12 -R7 -Q2 -K60 ../set.ts ../far.cb out.cb"}) {
    SCOPED_TRACE(row);
    const std::vector<std::string> args = Split(row);
    const testutil::RunResult one = RunTovek(args);
    ASSERT_TRUE(one.exited && one.status == 0) << one.err;
    const std::string many = Folder("many");
    polls = 0;
    platform::SetKeyPollForTesting(EscAtSixthPoll);
    const GroupRun stopped = RunGroup(TovekMainOverShares, 3, {args}, many);
    platform::SetKeyPollForTesting(nullptr);
    for (const int status : stopped.Status) EXPECT_EQ(status, 0) << stopped.Err;
    EXPECT_NE(stopped.Out.find("Checkpoint written:"), std::string::npos) << stopped.Out;
    EXPECT_FALSE(testutil::FileExists(many + "/out.cb"));
    ASSERT_TRUE(testutil::FileExists(many + "/out.cb.ck"));
    const std::string saved = ReadFileBytes(many + "/out.cb.ck");

    const GroupRun other = RunGroup(TovekMainOverShares, 2, {args}, many);
    for (const int status : other.Status) EXPECT_EQ(status, 255);
    EXPECT_EQ(other.Err,
              "ERROR: Checkpoint out.cb.ck was made with other inputs or options; remove it to "
              "start afresh.\n");
    EXPECT_EQ(ReadFileBytes(many + "/out.cb.ck"), saved);

    const GroupRun resumed = RunGroup(TovekMainOverShares, 3, {args}, many);
    for (const int status : resumed.Status) EXPECT_EQ(status, 0) << resumed.Err;
    EXPECT_NE(resumed.Out.find("Resumed from"), std::string::npos) << resumed.Out;
    for (const char* file : {"out.cb", "out.pa"}) {
      EXPECT_EQ(ReadFileBytes(many + "/" + file), ReadFileBytes(dir_.File("one/") + file));
    }
    EXPECT_FALSE(testutil::FileExists(many + "/out.cb.ck"));
  }
}

// Without -R the generator is seeded from the clock and the process id, which differ between the
// processes: they must all search from the leader's state, else the shares' partitions would
// belong to other codebooks than the one written.  The search ends on a partition step, so every
// vector of the written partitioning lies nearest to its code vector.
TEST_F(TovekOverSharesTest, ASeedFromTheClockIsTheLeadersOnEveryProcess) {
  const std::string many = Folder("many");
  const GroupRun run =
      RunGroup(TovekMainOverShares, 3, {Split("-J1 -P -M1 -S12 -N20 ../set.ts out.cb")}, many);
  for (const int status : run.Status) ASSERT_EQ(status, 0) << run.Err;
  TrainingSet set{};
  ReadCodebook(dir_.File("set.ts").c_str(), set);
  Codebook codebook{};
  ReadCodebook((many + "/out.cb").c_str(), codebook);
  Partitioning partitioning{};
  ReadPartitioning((many + "/out.pa").c_str(), partitioning, set);
  const auto distance = [&](int32_t t, int32_t j) {
    int64_t sum = 0;
    for (int32_t k = 0; k < 2; ++k) {
      const int64_t d = set.Book[t].Vector[k] - codebook.Book[j].Vector[k];
      sum += d * d;
    }
    return sum;
  };
  for (int32_t t = 0; t < set.BookSize; ++t) {
    int64_t nearest = distance(t, 0);
    for (int32_t j = 1; j < codebook.BookSize; ++j) nearest = std::min(nearest, distance(t, j));
    ASSERT_EQ(distance(t, partitioning.Map[t]), nearest) << "vector " << t;
  }
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(set);
}

TEST_F(TovekOverSharesTest, RefusalsEndEveryProcessWithOneMessageAndNoOutput) {
  const struct {
    std::vector<std::vector<std::string>> args;
    const char* message;
  } cases[] = {
      {{Split("-S8 -R1 ../set.ts out.cb"), Split("-S9 -R1 ../set.ts out.cb")},
       "ERROR: Process 1 was started with other options than process 0.\n"},
      {{Split("-S301 ../set.ts out.cb")},
       "ERROR: Training set size (300) < requested codebook size (301).\n"},
      {{Split("-S10 ../repeated.ts out.cb")},
       "ERROR: Training set has only 9 distinct vectors, fewer than the codebook size (10).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string many = Folder("many");
    const GroupRun run = RunGroup(TovekMainOverShares, 2, c.args, many);
    for (const int status : run.Status) EXPECT_EQ(status, 255);
    EXPECT_EQ(run.Err, c.message);
    EXPECT_TRUE(testutil::ListFolder(many).empty());
  }
}

}  // namespace
