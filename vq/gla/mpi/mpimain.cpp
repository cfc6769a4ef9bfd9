// The frame of a program run as an MPI job (mpimain.h).
#include "mpimain.h"

#include <mpi.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interfc.h"
#include "mpigroup.h"
#include "program.h"

// Open MPI keeps blocks allocated at the end of every run by design, which the leak check of a
// sanitizer build would report as the program's own: it is off for every program linking this
// frame (ASAN_OPTIONS still overrides).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

// A help request makes every process print the usage and end at once: MPI is finalized at exit.
bool finalizeAtExit = false;

void FinalizeAtExit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalizeAtExit && finalized == 0) MPI_Finalize();
}

// The arguments that end the program in its parse with status 0 (the usage text, the version).
bool IsHelpArgument(const char* argument) {
  return std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "--help") == 0 ||
         std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-H") == 0 ||
         std::strcmp(argument, "--version") == 0;
}

// SIGUSR1 and SIGTERM as the interrupt: a stop request while the program watches for one (the
// first), the end of the process (with the cleanup of unfinished outputs) otherwise, exactly as
// SIGINT is.  With checkpoints on, the watch takes SIGTERM itself while it is armed.
void StopRequestSignal(int /*signal*/) {
  std::raise(SIGINT);
}

// Every process must be given the same command line: one that differs (another option, a help
// request, a bad option whose message only that process's discarded output would show) ends
// the run with one message of the leader, before any process reads or waits for another.
void CheckSameArgumentsOnEveryProcess(int argc, char** argv) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the arguments and their ends
  for (int i = 1; i < argc; ++i) {
    for (const char* c = argv[i];; ++c) {
      hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
      if (*c == '\0') break;
    }
  }
  int size = 1;
  int rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  std::vector<uint64_t> all(static_cast<std::size_t>(size));
  MPI_Allgather(&hash, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
  for (int r = 1; r < size; ++r) {
    if (all[r] == all[0]) continue;
    if (rank == 0)
      FatalError("ERROR: Process %d was started with other options than process 0.\n", r);
    MPI_Barrier(MPI_COMM_WORLD);  // never completes: mpirun ends this process with the leader
    std::exit(-1);
  }
}

// The program's outline, for the entry that RunProgram takes (which has no context).
GroupProgramEntry groupEntry = nullptr;

int GroupMain(int argc, char** argv) {
  const ProcessGroup group = WorldGroup();
  return groupEntry(argc, argv, group);
}

}  // namespace

int RunMpiProgram(int argc, char** argv, GroupProgramEntry entry) {
  // Only the main thread calls MPI; the programs' worker threads (-J) never do.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Only rank 0 speaks on standard output; errors reach standard error from any process.
  if (rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) return -1;
  for (int i = 1; i < argc; ++i) {
    if (IsHelpArgument(argv[i])) finalizeAtExit = true;
  }
  CheckSameArgumentsOnEveryProcess(argc, argv);
  std::atexit(FinalizeAtExit);
  struct sigaction action {};
  action.sa_handler = StopRequestSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);  // mpirun's second signal after a Ctrl-C
  groupEntry = entry;
  const int status = RunProgram(argc, argv, GroupMain);
  MPI_Finalize();
  return status;
}
