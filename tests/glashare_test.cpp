// The run of gla over shares (GlaMainOverShares: the outline over a process group, the engine's
// GLAOverShares, the share read and the writing over the group) without MPI, on the forked
// processes of socket_group.h.  Every output file, the leader's standard output and the status
// must be those of gla, byte for byte, for P = 1, 2 and 3, with one thread or two in every process;
// and the start-up check ends a run whose processes were given other options or other data with
// one message.  These run in every build, the sanitizer builds included, where the MPI tests do
// not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cb.h"
#include "glaprog.h"
#include "socket_group.h"
#include "testutil.h"

namespace {

using socketgroup::GroupRun;
using socketgroup::RunGroup;
using socketgroup::Split;
using testutil::ReadFileBytes;
using testutil::TempDir;

// ---- Fixtures -----------------------------------------------------------------------------------

// A training set of `count` vectors of dimension 4 around a few centres, with frequencies 1 to 3.
void WriteSampleSet(const std::string& path, int32_t count) {
  TrainingSet set{};
  CreateNewTrainingSet(set, count, 2, 2, 1, 0, 255, 0, nullptr);
  uint32_t state = 12345;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t centre = (i * 7) % 9;
    for (int32_t k = 0; k < 4; ++k) {
      state = state * 1103515245u + 12345u;
      set.Book[i].Vector[k] =
          (centre * 29 + k * 13 + static_cast<int32_t>((state >> 16) % 23)) % 256;
    }
    set.Book[i].Freq = 1 + i % 3;
  }
  WriteCodebook(path.c_str(), set, 1);
  FreeCodebook(set);
}

// Eleven vectors in four groups and an initial codebook with two far code vectors, whose
// partitions are empty after the first partition step: the refill picks among all shares.
void WriteRefillCase(const std::string& setPath, const std::string& codebookPath) {
  const int32_t vectors[11][2] = {{0, 0},  {0, 1},  {1, 0},  {10, 10}, {10, 11}, {11, 10},
                                  {20, 0}, {21, 0}, {20, 1}, {0, 20},  {1, 21}};
  TrainingSet set{};
  CreateNewTrainingSet(set, 11, 2, 1, 1, 0, 255, 0, nullptr);
  for (int32_t i = 0; i < 11; ++i) {
    set.Book[i].Vector[0] = vectors[i][0];
    set.Book[i].Vector[1] = vectors[i][1];
    set.Book[i].Freq = 1;
  }
  WriteCodebook(setPath.c_str(), set, 1);
  socketgroup::WriteCodeVectors(codebookPath, set, {{0, 0}, {10, 10}, {200, 200}, {250, 250}});
  FreeCodebook(set);
}

class GlaOverSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSampleSet(dir_.File("set.ts"), 400);
    WriteSampleSet(dir_.File("small.ts"), 5);
    WriteRefillCase(dir_.File("refill.ts"), dir_.File("refill.cb"));
  }

  // gla's run of args in folder one/.
  testutil::RunResult RunGla(const std::vector<std::string>& args) {
    const std::string one = dir_.File("one");
    std::filesystem::remove_all(one);
    std::filesystem::create_directory(one);
    return testutil::RunInChild([&] { return testutil::CallWithArguments("gla", args, GlaMain); },
                                one);
  }

  std::string Folder(const char* name) {
    const std::string path = dir_.File(name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
    return path;
  }

  TempDir dir_;
};

TEST_F(GlaOverSharesTest, EveryRowGivesTheBytesOfGlaForEveryNumberOfProcessesAndThreads) {
  const char* rows[] = {
      "-P -M0 -S12 -R3 -Q3 ../set.ts out.cb",
      "-P -M1 -S12 -R3 -Q3 ../set.ts out.cb",
      "-P -M2 -S12 -R3 -Q5 ../set.ts out.cb",
      "-P -M3 -S12 -R3 -Q3 ../set.ts out.cb",
      "-P -M4 -S12 -R3 -Q3 ../set.ts out.cb",
      "-P -M5 -S12 -R3 -Q3 ../set.ts out.cb",
      "-P -M6 -S12 -R3 -Q3 ../set.ts out.cb",
      "-P -M6 -S10 -R4 -A3,20,0,500 -Q3 ../set.ts out.cb",
      "-P -M0 -S10 -R9 -A2,10,1,3000 -Q3 ../set.ts out.cb",
      "-M6 -S8 -R2 -I1 -Q0 ../set.ts out.cb",
      "-P -M6 -S8 -R4 -N0 -Q3 ../set.ts out.cb",
      "-P -M6 -S3 -R5 -Q3 ../small.ts out.cb",
      "-P -M6 -Q3 ../refill.ts ../refill.cb out.cb",
      "-P -M0 -Q3 -R8 -A2,3,0,100 ../refill.ts ../refill.cb out.cb",
  };
  for (const char* row : rows) {
    for (const char* threads : {"-J1", "-J2"}) {
      std::vector<std::string> args = Split(row);
      args.insert(args.begin(), threads);
      const testutil::RunResult one = RunGla(args);
      ASSERT_TRUE(one.exited && one.status == 0) << row << "\n" << one.err;
      ASSERT_TRUE(testutil::FileExists(dir_.File("one/out.cb")));
      ASSERT_FALSE(one.out.empty());
      for (const int32_t processes : {1, 2, 3}) {
        SCOPED_TRACE(std::string(row) + " " + threads + " on " + std::to_string(processes));
        const std::string many = Folder("many");
        const GroupRun run = RunGroup(GlaMainOverShares, processes, {args}, many);
        for (const int status : run.Status) EXPECT_EQ(status, 0) << run.Err;
        EXPECT_EQ(run.Out, one.out);
        for (const char* file : {"out.cb", "out.pa"}) {
          EXPECT_EQ(testutil::FileExists(many + "/" + file),
                    testutil::FileExists(dir_.File("one/") + file));
          EXPECT_EQ(ReadFileBytes(many + "/" + file), ReadFileBytes(dir_.File("one/") + file));
        }
      }
    }
  }
}

TEST_F(GlaOverSharesTest, OtherOptionsOrOtherDataOnOneProcessEndTheRunWithOneMessage) {
  // A copy of the set with one element changed: the same size and header.
  std::string other = ReadFileBytes(dir_.File("set.ts"));
  other[other.size() - 6] ^= 1;
  testutil::WriteFileBytes(dir_.File("other.ts"), other);
  const struct {
    std::vector<std::vector<std::string>> args;
    const char* message;
  } cases[] = {
      {{Split("-S8 -R1 ../set.ts out.cb"), Split("-S8 -R1 ../set.ts out.cb"),
        Split("-S9 -R1 ../set.ts out.cb")},
       "ERROR: Process 2 was started with other options than process 0.\n"},
      {{Split("-S8 ../set.ts out.cb"), Split("-P -S8 ../set.ts out.cb")},
       "ERROR: Process 1 was started with other options than process 0.\n"},
      {{Split("-S8 ../set.ts out.cb"), Split("-S8 ../other.ts out.cb")},
       "ERROR: The training set ../set.ts of process 1 differs from that of process 0 (its size, "
       "header or sampled records).\n"},
      {{Split("-T1 -S8 ../set.ts out.cb")},
       "ERROR: Snap to training vectors (-T1) needs the whole training set in one process: run "
       "gla, or gla-mpi with one process.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string many = Folder("many");
    const GroupRun run =
        RunGroup(GlaMainOverShares, c.args.size() == 1 ? 2 : static_cast<int32_t>(c.args.size()),
                 c.args, many);
    for (const int status : run.Status) EXPECT_EQ(status, 255);
    EXPECT_EQ(run.Err, c.message);
    EXPECT_TRUE(testutil::ListFolder(many).empty());
  }
}

}  // namespace
