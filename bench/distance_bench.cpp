// Squared-distance kernels in the setting where they matter: a nearest-code search in which every
// candidate is measured with the best distance so far as its bound.
//
//   distance_bench [--benchmark_filter=...]
//
// Data: the 4 x 4 image blocks of data/sample.ts (dimension 16) and, for dimension 64, four
// consecutive blocks joined.  The codebook is 256 training vectors taken at even steps.  Each
// kernel is called through a function pointer, as a search in another source file calls
// VectorDistance.  "naive" is the textbook loop without any overflow care, for comparison.
// LocalSearch times a whole search; build once more with -DVQ_PLAIN_DISTANCE=ON to time the
// program with the reference kernel and to check that its result (the label) is the same.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cb.h"
#include "distkernel.h"
#ifdef VQ_HAVE_LOCALSEARCH
#include "ls.h"
#endif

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

// The loop as the algorithm reads, in signed 64-bit arithmetic with no care for overflow (its
// sums can pass the signed range on 4-byte data); only for comparison, on 8-bit data.
__attribute__((noinline)) int64_t Naive(const int32_t* a, const int32_t* b, int32_t n,
                                        int64_t bound) {
  int64_t sum = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int64_t d = static_cast<int64_t>(a[k]) - b[k];
    sum += d * d;
    if (sum >= bound) break;
  }
  return sum;
}

int64_t Product(const int32_t* a, const int32_t* b, int32_t n, int64_t bound) {
  return VectorDistance(a, b, n, bound, 0);
}

struct Data {
  int32_t dimension = 0;
  std::vector<int32_t> training;  // count x dimension
  std::vector<int32_t> codes;     // 256 x dimension
  std::vector<int32_t> nearest;   // per training vector, the index of its nearest code vector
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
  for (int32_t t = 0; t < d.count; ++t) {
    int64_t best = MAXDIST;
    int32_t index = 0;
    for (int32_t j = 0; j < 256; ++j) {
      const int64_t dist = distkernel::SquaredDistancePlain(
          &d.codes[static_cast<std::size_t>(j) * dimension],
          &d.training[static_cast<std::size_t>(t) * dimension], dimension, MAXDIST);
      if (dist < best) {
        best = dist;
        index = j;
      }
    }
    d.nearest.push_back(index);
  }
  return d;
}

// Nearest code vector of every 8th training vector over all 256 code vectors, starting from code
// vector 0 (second argument 0, as an initial partition does) or from the nearest one (1: the
// tight bound of a GLA iteration whose vectors mostly stay where they are).
void Search(benchmark::State& state, Kernel kernel) {
  const Data& d = DataOfDimension(static_cast<int32_t>(state.range(0)));
  const bool fromNearest = state.range(1) != 0;
  const int32_t n = d.dimension;
  int64_t calls = 0;
  for (auto _ : state) {
    for (int32_t t = 0; t < d.count; t += 8) {
      const int32_t* v = &d.training[static_cast<std::size_t>(t) * n];
      const int32_t start = fromNearest ? d.nearest[t] : 0;
      int64_t best = kernel(&d.codes[static_cast<std::size_t>(start) * n], v, n, MAXDIST);
      for (int32_t j = 0; j < 256; ++j) {
        const int64_t dist = kernel(&d.codes[static_cast<std::size_t>(j) * n], v, n, best);
        if (dist < best) best = dist;
      }
      benchmark::DoNotOptimize(best);
      calls += 257;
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
    // Every vector back into partition 0, chained in index order as a new partitioning is, so
    // that each move out of it finds the vector at the head of the chain.
    for (int32_t i = set.BookSize - 1; i >= 0; --i) ChangePartition(set, partitioning, 0, i);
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

#ifdef VQ_HAVE_LOCALSEARCH
// A whole local search as the program runs it: sample.ts, 256 code vectors, 100 trials of random
// swap and two GLA iterations, seed 7.  The label is a hash of the final codebook and
// partitioning, so that builds with different kernels (VQ_PLAIN_DISTANCE) can be compared.
void LocalSearch(benchmark::State& state) {
  Codebook set;
  ReadCodebook(VQ_DATA_DIR "/sample.ts", set);
  double error = 0;
  uint64_t hash = 0;
  for (auto _ : state) {
    SetLSParameters(0, kRandomSwap, 2, 100, 256, 256, 0);
    SetLSSeed(7);
    Codebook codebook;
    Partitioning partitioning;
    CreateNewCodebook(codebook, 256, set);
    CreateNewPartitioning(partitioning, set, 256);
    IterateByLocalSearch(set, codebook, partitioning, 0, &error);
    hash = 1469598103934665603u;  // FNV-1a over the code vectors and the map
    auto mix = [&hash](int32_t value) {
      hash ^= static_cast<uint32_t>(value);
      hash *= 1099511628211u;
    };
    for (int32_t j = 0; j < codebook.BookSize; ++j) {
      for (int32_t k = 0; k < CodebookDimension(codebook); ++k) mix(codebook.Book[j].Vector[k]);
    }
    for (int32_t i = 0; i < partitioning.TrainingSetSize; ++i) mix(partitioning.Map[i]);
    FreePartitioning(partitioning);
    FreeCodebook(codebook);
  }
  SetLSSeed(0);
  char label[64];
  std::snprintf(label, sizeof label, "result %016llx", static_cast<unsigned long long>(hash));
  state.SetLabel(label);
  state.counters["mse"] = error;
  FreeCodebook(set);
}

BENCHMARK(LocalSearch)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif
#define SEARCH_ARGS ArgsProduct({{16, 64}, {0, 1}})
BENCHMARK_CAPTURE(Search, plain, Plain)->SEARCH_ARGS;
BENCHMARK_CAPTURE(Search, fast, Fast)->SEARCH_ARGS;
BENCHMARK_CAPTURE(Search, naive, Naive)->SEARCH_ARGS;
BENCHMARK_CAPTURE(Search, VectorDistance, Product)->SEARCH_ARGS;
BENCHMARK_CAPTURE(Full, plain, Plain)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Full, fast, Fast)->Arg(16)->Arg(64);
BENCHMARK_CAPTURE(Full, VectorDistance, Product)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
