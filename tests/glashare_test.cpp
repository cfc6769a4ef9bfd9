// The run of gla over shares (GlaMainOverShares: the outline over a process group, the engine's
// GLAOverShares, the share read and the writing over the group) without MPI: P forked processes
// joined by a socket pair between every two of them form the group.  Every output file, the
// leader's standard output and the status must be those of gla, byte for byte, for P = 1, 2 and
// 3, with one thread or two in every process; and the start-up check ends a run whose processes
// were given other options or other data with one message.  These run in every build, the
// sanitizer builds included, where the MPI tests do not.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cb.h"
#include "glaprog.h"
#include "interfc.h"
#include "procgroup.h"
#include "program.h"
#include "testutil.h"

namespace {

using testutil::ReadFileBytes;
using testutil::TempDir;

// ---- The transport of the test's group --------------------------------------------------------

constexpr int kMaxProcesses = 4;

// The sockets of this process to every other (the group's routines take no context, so the
// forked process keeps them here; each child sets them once before its run).
struct Mesh {
  int32_t Rank;
  int32_t Processes;
  int Socket[kMaxProcesses];
};
Mesh mesh = {0, 1, {-1, -1, -1, -1}};

// A peer that is gone ends this process, as mpirun ends the others when one fails.
void WriteAll(int fd, const void* data, int64_t bytes) {
  const char* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, at, static_cast<std::size_t>(bytes));
    if (n <= 0) ExitProcessing(-1);
    at += n;
    bytes -= n;
  }
}

void ReadAll(int fd, void* data, int64_t bytes) {
  char* at = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = read(fd, at, static_cast<std::size_t>(bytes));
    if (n <= 0) ExitProcessing(-1);
    at += n;
    bytes -= n;
  }
}

// Both directions with peer q: the lower rank writes first, so that no two processes wait on each
// other when every process takes its peers in increasing order.
void Exchange(int32_t q, const void* mine, void* theirs, int64_t bytes) {
  if (q < mesh.Rank) {
    ReadAll(mesh.Socket[q], theirs, bytes);
    WriteAll(mesh.Socket[q], mine, bytes);
  } else {
    WriteAll(mesh.Socket[q], mine, bytes);
    ReadAll(mesh.Socket[q], theirs, bytes);
  }
}

void MeshGather(const void* mine, int64_t bytes, void* all) {
  char* out = static_cast<char*>(all);
  std::memcpy(out + bytes * mesh.Rank, mine, static_cast<std::size_t>(bytes));
  for (int32_t q = 0; q < mesh.Processes; ++q) {
    if (q != mesh.Rank) Exchange(q, mine, out + bytes * q, bytes);
  }
}

void MeshSum(int64_t* values, int64_t count) {
  std::vector<int64_t> all(static_cast<std::size_t>(count * mesh.Processes));
  MeshGather(values, count * static_cast<int64_t>(sizeof(int64_t)), all.data());
  for (int64_t i = 0; i < count; ++i) {
    uint64_t sum = 0;
    for (int32_t r = 0; r < mesh.Processes; ++r) sum += static_cast<uint64_t>(all[r * count + i]);
    values[i] = static_cast<int64_t>(sum);
  }
}

void MeshBroadcast(void* data, int64_t bytes) {
  if (mesh.Rank != 0) {
    ReadAll(mesh.Socket[0], data, bytes);
    return;
  }
  for (int32_t q = 1; q < mesh.Processes; ++q) WriteAll(mesh.Socket[q], data, bytes);
}

void MeshSendToLeader(const void* data, int64_t bytes) {
  WriteAll(mesh.Socket[0], data, bytes);
}

void MeshReceiveFrom(int32_t rank, void* data, int64_t bytes) {
  ReadAll(mesh.Socket[rank], data, bytes);
}

// What a run leaves: the status of every process, the leader's standard output and the standard
// error of all.
struct GroupRun {
  std::vector<int> Status;
  std::string Out;
  std::string Err;
};

std::string Slurp(const std::string& path) {
  return ReadFileBytes(path);
}

// Runs gla over a group of `processes` forked processes in folder dir, process r with the
// arguments args[r] (a single list serves all).
GroupRun RunGroup(int32_t processes, const std::vector<std::vector<std::string>>& args,
                  const std::string& dir) {
  int pairs[kMaxProcesses][kMaxProcesses][2];
  for (int32_t a = 0; a < processes; ++a) {
    for (int32_t b = a + 1; b < processes; ++b) {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[a][b]) != 0) std::abort();
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<pid_t> children;
  for (int32_t rank = 0; rank < processes; ++rank) {
    const pid_t child = fork();
    if (child == 0) {
      mesh.Rank = rank;
      mesh.Processes = processes;
      for (int32_t a = 0; a < processes; ++a) {
        for (int32_t b = a + 1; b < processes; ++b) {
          if (a == rank) {
            mesh.Socket[b] = pairs[a][b][0];
            close(pairs[a][b][1]);
          } else if (b == rank) {
            mesh.Socket[a] = pairs[a][b][1];
            close(pairs[a][b][0]);
          } else {
            close(pairs[a][b][0]);
            close(pairs[a][b][1]);
          }
        }
      }
      if (chdir(dir.c_str()) != 0) _exit(127);
      const std::string out = rank == 0 ? "../out.txt" : "/dev/null";
      const std::string err = "../err" + std::to_string(rank) + ".txt";
      if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
          std::freopen(err.c_str(), "w", stderr) == nullptr) {
        _exit(127);
      }
      const std::vector<std::string>& mine = args[args.size() == 1 ? 0 : rank];
      std::vector<std::string> strings = mine;
      strings.insert(strings.begin(), "gla-shares");
      std::vector<char*> argv;
      for (auto& text : strings) argv.push_back(text.data());
      argv.push_back(nullptr);
      const int status =
          RunProgram(static_cast<int>(strings.size()), argv.data(), [](int argc, char** argv) {
            const ProcessGroup group = {mesh.Rank,       mesh.Processes, MeshSum,
                                        MeshGather,      MeshBroadcast,  MeshSendToLeader,
                                        MeshReceiveFrom, nullptr};
            return GlaMainOverShares(argc, argv, group);
          });
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(status);
    }
    children.push_back(child);
  }
  for (int32_t a = 0; a < processes; ++a) {
    for (int32_t b = a + 1; b < processes; ++b) {
      close(pairs[a][b][0]);
      close(pairs[a][b][1]);
    }
  }
  GroupRun run;
  for (const pid_t child : children) {
    int raw = 0;
    waitpid(child, &raw, 0);
    run.Status.push_back(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
  }
  run.Out = Slurp(dir + "/../out.txt");
  for (int32_t rank = 0; rank < processes; ++rank) {
    run.Err += Slurp(dir + "/../err" + std::to_string(rank) + ".txt");
  }
  return run;
}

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
  Codebook codebook{};
  CreateNewCodebook(codebook, 4, set);
  const int32_t codes[4][2] = {{0, 0}, {10, 10}, {200, 200}, {250, 250}};
  for (int32_t j = 0; j < 4; ++j) {
    codebook.Book[j].Vector[0] = codes[j][0];
    codebook.Book[j].Vector[1] = codes[j][1];
    codebook.Book[j].Freq = 1;
  }
  WriteCodebook(codebookPath.c_str(), codebook, 1);
  FreeCodebook(codebook);
  FreeCodebook(set);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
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
        const GroupRun run = RunGroup(processes, {args}, many);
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
        RunGroup(c.args.size() == 1 ? 2 : static_cast<int32_t>(c.args.size()), c.args, many);
    for (const int status : run.Status) EXPECT_EQ(status, 255);
    EXPECT_EQ(run.Err, c.message);
    EXPECT_TRUE(testutil::ListFolder(many).empty());
  }
}

}  // namespace
