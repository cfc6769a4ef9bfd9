// Runs the local search of tovek with a fixed seed and writes the best codebook, so that a
// comparison can repeat a search exactly and stop it after a wall-time budget.
//
//   search_run <training set> <output codebook> [size = 256] [iterations = 1000] [seed = 1]
//              [swap method = 1] [GLA iterations = 2] [threads = 1] [trial threads = 0]
//
// The seed is the clock value that the search sees when it seeds its random numbers (the process
// id reads as 0), the same seed a tovek run started at that second with process id 0 would get.
// Like tovek, the search stops after the current iteration on Ctrl-C (SIGINT) and the best
// codebook so far is still written: a comparison sends SIGINT when the budget is spent.  One
// progress line per iteration goes to standard output (the search's quiet level 2,
// "%3i: %9.4f \n", the iteration and the best error so far; 0 is the initial codebook), flushed
// as soon as it is printed, so that a reader of the pipe can time every line; then
// "result=%i seconds=%.6f error=%.6f" with the search's result (0 complete, -2 stopped), the wall
// time of the search alone (without reading and writing files) and its error per element.  The
// number of the last progress line is the number of iterations run.  The thread count is set as
// tovek sets that of -J (0: every processor the process may run on); the search's output is the
// same for every count.  With trial threads above 0 every trial runs alone, its partition steps
// on that many threads (the search's own choice otherwise), for comparing the two ways to use
// the threads.  The last line also gives the iteration from which the trial workers took over (0:
// none did) and the program's peak of allocated bytes (its memory counters).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cb.h"
#include "interfc.h"
#include "ls.h"
#include "memctrl.h"
#include "platform.h"
#include "workers.h"

namespace {

int64_t runSeed = 1;
int64_t SeedClock() {
  return runSeed;
}
int64_t NoPid() {
  return 0;
}

int Argument(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <training set> <output codebook> [size] [iterations] [seed] [swap]"
                 " [gla] [threads]\n",
                 argv[0]);
    return 2;
  }
  const int size = Argument(argc, argv, 3, 256);
  const int iterations = Argument(argc, argv, 4, 1000);
  runSeed = Argument(argc, argv, 5, 1);
  const int swap = Argument(argc, argv, 6, 1);
  const int gla = Argument(argc, argv, 7, 2);
  const int threads = Argument(argc, argv, 8, 1);
  lsdetail::ForceTrialThreadsForTesting(Argument(argc, argv, 9, 0));
  platform::SetWallClockForTesting(SeedClock);
  platform::SetProcessIdForTesting(NoPid);

  Codebook set;
  ReadCodebook(argv[1], set);
  Codebook codebook;
  Partitioning partitioning;
  CreateNewCodebook(codebook, size, set);
  CreateNewPartitioning(partitioning, set, size);
  SetLSParameters(2, swap, gla, iterations, size, size, 0);
  platform::SetWorkerThreads(threads);
  double error = 0;
  const auto start = std::chrono::steady_clock::now();
  const int result = IterateByLocalSearch(set, codebook, partitioning, 0, &error);
  const auto end = std::chrono::steady_clock::now();
  std::printf(
      "\nresult=%i seconds=%.6f error=%.6f workers=%i trial threads=%i hand-over=%i peak=%llu\n",
      result, std::chrono::duration<double>(end - start).count(), PrintableError(error, codebook),
      static_cast<int>(lsdetail::SpeculationWidthInUse()),
      static_cast<int>(lsdetail::TrialThreadsInUse()),
      static_cast<int>(lsdetail::HandOverIteration()),
      static_cast<unsigned long long>(GetMemoryCounters().maxallocated));
  WriteCodebook(argv[2], codebook, 1);
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  FreeCodebook(set);
  checkmemory();
  return 0;
}
