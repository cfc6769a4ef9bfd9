// Squared-distance kernels in the setting where they matter: a nearest-code search in which every
// candidate is measured with the best distance so far as its bound.
//
//   distance_bench [--benchmark_filter=...]
//
// Data: the 4 x 4 image blocks of data/sample.ts (dimension 16) and, for dimension 64, four
// consecutive blocks joined.  The codebook is 256 training vectors taken at even steps.  Each
// kernel is called through a function pointer, as a search in another source file calls
// VectorDistance.  "unguarded" is the fast kernel without its overflow guard, measured only to
// show what the guard costs; it is not used anywhere.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cb.h"
#include "distkernel.h"

namespace {

using Kernel = int64_t (*)(const int32_t*, const int32_t*, int32_t, int64_t);

__attribute__((noinline)) int64_t Plain(const int32_t* a, const int32_t* b, int32_t n,
                                        int64_t bound) {
  return distkernel::SquaredDistancePlain(a, b, n, bound);
}

__attribute__((noinline)) int64_t Fast(const int32_t* a, const int32_t* b, int32_t n,
                                       int64_t bound) {
  return distkernel::SquaredDistanceFast(a, b, n, bound);
}

__attribute__((noinline)) int64_t Unguarded(const int32_t* a, const int32_t* b, int32_t n,
                                            int64_t bound) {
  const uint64_t limit = bound > 0 ? static_cast<uint64_t>(bound) : 0;
  uint64_t sum = 0;
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t group = 0;
    for (int32_t i = 0; i < 8; ++i) group += distkernel::SquaredDifference(a[k + i], b[k + i]);
    sum += group;
    if (sum >= limit) return static_cast<int64_t>(sum);
  }
  for (; k < n; ++k) sum += distkernel::SquaredDifference(a[k], b[k]);
  return static_cast<int64_t>(sum);
}

int64_t Product(const int32_t* a, const int32_t* b, int32_t n, int64_t bound) {
  return VectorDistance(a, b, n, bound, 0);
}

struct Data {
  int32_t dimension = 0;
  std::vector<int32_t> training;  // count x dimension
  std::vector<int32_t> codes;     // 256 x dimension
  int32_t count = 0;
};

const Data& DataOfDimension(int32_t dimension) {
  static Data data[2];
  Data& d = data[dimension == 16 ? 0 : 1];
  if (d.dimension != 0) return d;
  Codebook set;
  ReadCodebook(VQ_DATA_DIR "/sample.ts", set);
  if (CodebookDimension(set) != 16) {
    std::fprintf(stderr, "sample.ts: expected dimension 16\n");
    std::exit(1);
  }
  const int32_t join = dimension / 16;
  d.dimension = dimension;
  d.count = set.BookSize / join;
  for (int32_t i = 0; i < d.count * join; ++i) {
    d.training.insert(d.training.end(), set.Book[i].Vector, set.Book[i].Vector + 16);
  }
  for (int32_t j = 0; j < 256; ++j) {
    const int32_t i = j * (d.count / 256);
    d.codes.insert(d.codes.end(), d.training.begin() + static_cast<std::ptrdiff_t>(i) * dimension,
                   d.training.begin() + static_cast<std::ptrdiff_t>(i + 1) * dimension);
  }
  FreeCodebook(set);
  return d;
}

// Nearest code vector of every 8th training vector, starting from code vector 0.
void Search(benchmark::State& state, Kernel kernel) {
  const Data& d = DataOfDimension(static_cast<int32_t>(state.range(0)));
  const int32_t n = d.dimension;
  int64_t calls = 0;
  for (auto _ : state) {
    for (int32_t t = 0; t < d.count; t += 8) {
      const int32_t* v = &d.training[static_cast<std::size_t>(t) * n];
      int64_t best = kernel(&d.codes[0], v, n, MAXDIST);
      for (int32_t j = 1; j < 256; ++j) {
        const int64_t dist = kernel(&d.codes[static_cast<std::size_t>(j) * n], v, n, best);
        if (dist < best) best = dist;
      }
      benchmark::DoNotOptimize(best);
      calls += 256;
    }
  }
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Full distances (no bound), the cost of an error evaluation.
void Full(benchmark::State& state, Kernel kernel) {
  const Data& d = DataOfDimension(static_cast<int32_t>(state.range(0)));
  const int32_t n = d.dimension;
  int64_t calls = 0;
  for (auto _ : state) {
    int64_t total = 0;
    for (int32_t t = 0; t < d.count; t += 8) {
      total += kernel(&d.codes[static_cast<std::size_t>(t % 256) * n],
                      &d.training[static_cast<std::size_t>(t) * n], n, MAXDIST);
      ++calls;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One optimal partition of sample.ts into 256 code vectors from a fixed poor partition (all in
// partition 0): a full nearest-code search per training vector.
void OptimalPartition(benchmark::State& state) {
  Codebook set;
  ReadCodebook(VQ_DATA_DIR "/sample.ts", set);
  Codebook codebook;
  CreateNewCodebook(codebook, 256, set);
  for (int32_t j = 0; j < 256; ++j) {
    CopyNode(&set.Book[j * (set.BookSize / 256)], &codebook.Book[j], CodebookDimension(set));
  }
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, 256);
  double error = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t i = 0; i < set.BookSize; ++i) {
      if (partitioning.Map[i] != 0) ChangePartition(set, partitioning, 0, i);
    }
    state.ResumeTiming();
    error = GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
    benchmark::DoNotOptimize(error);
  }
  state.counters["ns_per_vector"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * set.BookSize,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["mse"] = error;
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(set);
}

BENCHMARK(OptimalPartition)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, plain, Plain)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Search, fast, Fast)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Search, unguarded, Unguarded)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Search, VectorDistance, Product)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Full, plain, Plain)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Full, fast, Fast)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Full, VectorDistance, Product)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
