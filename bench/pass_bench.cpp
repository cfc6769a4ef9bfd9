// The floor under one local-search iteration: the time of one pass of distance computations over
// the training set, to set against the time of one iteration (bench/ls_bench).
//
//   pass_bench <training set> <codebook> [repeats = 20]
//
// Measures, each as the best of `repeats` runs:
//  - one distance per training vector (to its nearest code vector): the least any iteration does,
//    as the swap alone must measure every training vector against the new code vector;
//  - one nearest-code search per training vector over the whole codebook, starting from its
//    nearest code vector with that distance as the bound (a full GLA partition step).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cb.h"
#include "memctrl.h"

namespace {

template <class Body>
double BestSeconds(int repeats, Body body) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <training set> <codebook> [repeats]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 20;
  Codebook set{};
  Codebook codebook{};
  Partitioning partitioning{};
  ReadCodebook(argv[1], set);
  ReadCodebook(argv[2], codebook);
  CreateNewPartitioning(partitioning, set, codebook.BookSize);
  GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  volatile double sink = 0;
  const double one = BestSeconds(
      repeats, [&] { sink = sink + AverageErrorForSolution(set, codebook, partitioning, 0); });
  const double full = BestSeconds(repeats, [&] {
    sink = sink + GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  });
  std::printf("%s: %i vectors of dimension %i, %i code vectors\n", argv[1], set.BookSize,
              CodebookDimension(set), codebook.BookSize);
  std::printf("one distance per vector:      %.3f ms\n", 1000.0 * one);
  std::printf("full search per vector:       %.3f ms\n", 1000.0 * full);
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(set);
  checkmemory();
  return 0;
}
