// tovek-mpi: the tovek program started as an MPI job over a training set cut into shares.
//
//   mpirun -n P tovek-mpi [options] <training set> [<initial codebook>] <output codebook>
//
// Every process runs the outline of tovek (TovekMainOverShares) with -J threads of its own: each
// reads its contiguous share of the records by seeking and, for the search, the whole training
// set, on which it runs the very search of tovek from the leader's generator state.  So the
// codebook, the partitioning and every printed line are those of the one-process tovek, byte for
// byte, for any number of processes and threads.  Rank 0 prints (the others' standard output goes
// to /dev/null) and writes the results, the partitioning gathered from the shares.  A fatal error
// on any process ends it with the message and status of tovek, and mpirun then ends every other
// process; outputs are written only at the end, by rank 0, through the safe output of the file
// module, so none is left half written.
//
// mpirun ends the job on Ctrl-C (Open MPI does not pass SIGINT on), so SIGUSR1, which it passes to
// every process, is the request to stop after the current iteration: each process takes it as a
// first Ctrl-C, and the processes agree after every iteration on whether any of them was asked.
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
#include "tovek.h"

// Open MPI keeps blocks allocated at the end of every run by design, which the leak check of a
// sanitizer build would report as the program's own: it is off for this program (ASAN_OPTIONS
// still overrides).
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

// SIGUSR1 as the interrupt: a stop request while the search watches for one (the first), the
// end of the process otherwise, exactly as SIGINT is.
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

int TovekMpiMain(int argc, char** argv) {
  const ProcessGroup group = WorldGroup();
  return TovekMainOverShares(argc, argv, group);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the main thread calls MPI; the search's worker threads never do.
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
  const int status = RunProgram(argc, argv, TovekMpiMain);
  MPI_Finalize();
  return status;
}
