// A process group (procgroup.h) for the tests without MPI: P forked processes joined by a socket
// pair between every two of them, each running a program's entry over the group, so that the runs
// over shares can be tested in every build, the sanitizer builds included.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interfc.h"
#include "procgroup.h"
#include "program.h"
#include "testutil.h"

namespace socketgroup {

// ---- The transport of the test's group --------------------------------------------------------

constexpr int kMaxProcesses = 4;

// The sockets of this process to every other (the group's routines take no context, so the
// forked process keeps them here; each child sets them once before its run).
struct Mesh {
  int32_t Rank;
  int32_t Processes;
  int Socket[kMaxProcesses];
};
inline Mesh mesh = {0, 1, {-1, -1, -1, -1}};

// A peer that is gone ends this process, as mpirun ends the others when one fails.
inline void WriteAll(int fd, const void* data, int64_t bytes) {
  const char* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, at, static_cast<std::size_t>(bytes));
    if (n <= 0) ExitProcessing(-1);
    at += n;
    bytes -= n;
  }
}

inline void ReadAll(int fd, void* data, int64_t bytes) {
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
inline void Exchange(int32_t q, const void* mine, void* theirs, int64_t bytes) {
  if (q < mesh.Rank) {
    ReadAll(mesh.Socket[q], theirs, bytes);
    WriteAll(mesh.Socket[q], mine, bytes);
  } else {
    WriteAll(mesh.Socket[q], mine, bytes);
    ReadAll(mesh.Socket[q], theirs, bytes);
  }
}

inline void MeshGather(const void* mine, int64_t bytes, void* all) {
  char* out = static_cast<char*>(all);
  std::memcpy(out + bytes * mesh.Rank, mine, static_cast<std::size_t>(bytes));
  for (int32_t q = 0; q < mesh.Processes; ++q) {
    if (q != mesh.Rank) Exchange(q, mine, out + bytes * q, bytes);
  }
}

inline void MeshSum(int64_t* values, int64_t count) {
  std::vector<int64_t> all(static_cast<std::size_t>(count * mesh.Processes));
  MeshGather(values, count * static_cast<int64_t>(sizeof(int64_t)), all.data());
  for (int64_t i = 0; i < count; ++i) {
    uint64_t sum = 0;
    for (int32_t r = 0; r < mesh.Processes; ++r) sum += static_cast<uint64_t>(all[r * count + i]);
    values[i] = static_cast<int64_t>(sum);
  }
}

inline void MeshBroadcast(void* data, int64_t bytes) {
  if (mesh.Rank != 0) {
    ReadAll(mesh.Socket[0], data, bytes);
    return;
  }
  for (int32_t q = 1; q < mesh.Processes; ++q) WriteAll(mesh.Socket[q], data, bytes);
}

inline void MeshSendToLeader(const void* data, int64_t bytes) {
  WriteAll(mesh.Socket[0], data, bytes);
}

inline void MeshReceiveFrom(int32_t rank, void* data, int64_t bytes) {
  ReadAll(mesh.Socket[rank], data, bytes);
}

// What a run leaves: the status of every process, the leader's standard output and the standard
// error of all.
struct GroupRun {
  std::vector<int> Status;
  std::string Out;
  std::string Err;
};

inline std::string Slurp(const std::string& path) {
  return testutil::ReadFileBytes(path);
}

// The program that the forked processes run over the group.
using GroupMain = int (*)(int argc, char** argv, const ProcessGroup& group);
inline GroupMain groupMain = nullptr;

// Runs `program` over a group of `processes` forked processes in folder dir, process r with the
// arguments args[r] (a single list serves all); the leader's standard output goes to
// dir/../out.txt, the standard error of rank r to dir/../err<r>.txt.
inline GroupRun RunGroup(GroupMain program, int32_t processes,
                         const std::vector<std::vector<std::string>>& args,
                         const std::string& dir) {
  groupMain = program;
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
      strings.insert(strings.begin(), "shares");
      std::vector<char*> argv;
      for (auto& text : strings) argv.push_back(text.data());
      argv.push_back(nullptr);
      const int status =
          RunProgram(static_cast<int>(strings.size()), argv.data(), [](int argc, char** argv) {
            const ProcessGroup group = {mesh.Rank,       mesh.Processes, MeshSum,
                                        MeshGather,      MeshBroadcast,  MeshSendToLeader,
                                        MeshReceiveFrom, nullptr};
            return groupMain(argc, argv, group);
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

}  // namespace socketgroup
