// Times the GLA engine alone on a training set from a given codebook, with the settings the gla
// program uses by default (partial distance search, current distances, no snapping, no noise), so
// that the time is comparable with the fit call of another library: reading and writing files
// are outside it.
//
//   gla_run <training set> <initial codebook> <method 0..6> [iteration limit = 1000]
//           [threads = 1]
//
// The thread count is set as the gla program sets that of -J: 0 means every processor the process
// may run on; the result is the same for every count.
//
// Prints "seconds=%.6f iterations=%i error=%.6f": the wall time of the optimal partition of the
// initial codebook plus the engine's run, the iterations done and the final error per element.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cb.h"
#include "gla.h"
#include "memctrl.h"
#include "workers.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <training set> <initial codebook> <method> [limit] [threads]\n",
                 argv[0]);
    return 2;
  }
  const int32_t method = std::atoi(argv[3]);
  const int32_t limit = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int32_t threads = argc > 5 ? std::atoi(argv[5]) : 1;
  Codebook set{};
  Codebook codebook{};
  Partitioning partitioning{};
  ReadCodebook(argv[1], set);
  ReadCodebook(argv[2], codebook);
  SetGLAParameters(0, method, 1, 1, 0, 0);
  platform::SetWorkerThreads(threads);
  double startError = 0.0;
  double endError = 0.0;
  int32_t iterations = 0;
  const auto start = std::chrono::steady_clock::now();
  CreateNewPartitioning(partitioning, set, codebook.BookSize);
  GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  GLA(set, codebook, nullptr, &partitioning, limit, startError, endError, iterations);
  const auto end = std::chrono::steady_clock::now();
  std::printf("seconds=%.6f iterations=%i error=%.6f\n",
              std::chrono::duration<double>(end - start).count(), iterations,
              PrintableError(endError, codebook));
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(set);
  checkmemory();
  return 0;
}
