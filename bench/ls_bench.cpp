// Times the local search on a training set: the whole search of N iterations against a search of
// no iteration from the same seed, so that the difference is the cost of N trials alone.
//
//   ls_bench <training set> [codebook size = 256] [iterations = 200] [swap method = 1]
//            [GLA iterations = 2] [seed = 1]
//
// The seed fixes the clock seen by the search, so that repeated runs are identical.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cb.h"
#include "interfc.h"
#include "ls.h"
#include "memctrl.h"
#include "platform.h"

namespace {

int64_t benchSeed = 1;
int64_t SeedClock() {
  return benchSeed;
}
int64_t NoPid() {
  return 0;
}

struct Timing {
  double seconds;
  double error;
};

Timing TimeSearch(const Codebook& set, int size, int iterations, int swap, int gla) {
  Codebook codebook;
  Partitioning partitioning;
  CreateNewCodebook(codebook, size, set);
  CreateNewPartitioning(partitioning, set, size);
  SetLSParameters(0, swap, gla, iterations, size, size, 0);
  double error = 0;
  const auto start = std::chrono::steady_clock::now();
  IterateByLocalSearch(set, codebook, partitioning, 0, &error);
  const auto end = std::chrono::steady_clock::now();
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  return {std::chrono::duration<double>(end - start).count(), error};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <training set> [size] [iterations] [swap] [gla] [seed]\n",
                 argv[0]);
    return 2;
  }
  const int size = argc > 2 ? std::atoi(argv[2]) : 256;
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 200;
  const int swap = argc > 4 ? std::atoi(argv[4]) : 1;
  const int gla = argc > 5 ? std::atoi(argv[5]) : 2;
  benchSeed = argc > 6 ? std::atoll(argv[6]) : 1;
  platform::SetWallClockForTesting(SeedClock);
  platform::SetProcessIdForTesting(NoPid);

  Codebook set;
  ReadCodebook(argv[1], set);
  const Timing setup = TimeSearch(set, size, 0, swap, gla);
  const Timing whole = TimeSearch(set, size, iterations, swap, gla);
  std::printf("\n%s: %i vectors of dimension %i, %i code vectors, swap %i, GLA %i\n", argv[1],
              set.BookSize, CodebookDimension(set), size, swap, gla);
  std::printf("initial codebook and partition: %.3f s, error %.4f\n", setup.seconds, setup.error);
  std::printf("%i iterations: %.3f s, %.3f ms per iteration, error %.4f\n", iterations,
              whole.seconds - setup.seconds, 1000.0 * (whole.seconds - setup.seconds) / iterations,
              whole.error);
  FreeCodebook(set);
  checkmemory();
  return 0;
}
