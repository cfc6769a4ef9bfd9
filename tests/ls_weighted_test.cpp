// The search with the spread initial codebook and the error-weighted swap: the same results for
// one trial at a time, for several at once on several threads and for the plain trials; the
// spread start is at the GLA fixed point before the first swap.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cb.h"
#include "ls.h"
#include "memory_check.h"
#include "solution_fixture.h"
#include "workers.h"

namespace {

struct Outcome {
  std::vector<int32_t> Codes;  // every element of every code vector, then their frequencies
  std::vector<int32_t> Map;
  double Error = 0.0;
  std::string Method;
};

struct SearchCase {
  int32_t Initial;
  int32_t Swap;
  int32_t Size;
  int32_t Iterations;
};

// One whole search with `width` trials at once (1: one at a time) on as many threads.
Outcome RunSearch(const Codebook& set, const SearchCase& c, int32_t width, bool plain) {
  SetLSParameters(0, c.Swap, 2, c.Iterations, c.Size, c.Size, 0);
  SetLSSeed(77);
  SetLSInitialCodebook(c.Initial);
  lsdetail::UsePlainTrialsForTesting(plain);
  lsdetail::ForceSpeculationWidthForTesting(width);
  platform::SetWorkerThreads(width);
  Codebook codebook;
  Partitioning partitioning;
  CreateNewCodebook(codebook, c.Size, set);
  CreateNewPartitioning(partitioning, set, c.Size);
  Outcome outcome;
  IterateByLocalSearch(set, codebook, partitioning, 0, &outcome.Error);
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    outcome.Codes.insert(outcome.Codes.end(), codebook.Book[j].Vector,
                         codebook.Book[j].Vector + dimension);
    outcome.Codes.push_back(codebook.Book[j].Freq);
  }
  outcome.Map.assign(partitioning.Map, partitioning.Map + set.BookSize);
  outcome.Method = codebook.GenerationMethod;
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  SetLSInitialCodebook(kRandomInitial);
  lsdetail::UsePlainTrialsForTesting(false);
  lsdetail::ForceSpeculationWidthForTesting(0);
  platform::SetWorkerThreads(1);
  return outcome;
}

// `count` vectors of `dimension` elements in 0 .. range - 1, frequencies 0 to 3 (the first 1).
void MakeRandomSet(Codebook& set, int32_t count, int32_t dimension, int32_t range, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<SetEntry> entries;
  for (int32_t i = 0; i < count; ++i) {
    SetEntry entry;
    for (int32_t k = 0; k < dimension; ++k) {
      entry.elements.push_back(static_cast<int32_t>(random() % range));
    }
    entry.freq = i == 0 ? 1 : static_cast<int32_t>(random() % 4);
    entries.push_back(entry);
  }
  BuildSet(set, entries, SetShape{});
}

using WeightedSearchTest = testutil::MemoryCheckedTest;

TEST_F(WeightedSearchTest, SameResultsForOneAndSeveralTrialsAtOnceAndForThePlainTrials) {
  Codebook bytes;  // 4-D bytes: most trials rejected after the first few dozen
  MakeRandomSet(bytes, 900, 4, 256, 3);
  Codebook few;  // 3-D values 0..3: many equal vectors and distances, emptied partitions
  MakeRandomSet(few, 700, 3, 4, 4);
  const struct {
    const char* name;
    const Codebook& set;
    SearchCase search;
  } cases[] = {
      {"spread, error-weighted", bytes, {kSpreadInitial, kErrorWeightedSwap, 24, 160}},
      {"random, error-weighted", bytes, {kRandomInitial, kErrorWeightedSwap, 24, 160}},
      {"spread, random swap", bytes, {kSpreadInitial, kRandomSwap, 24, 120}},
      {"spread, tabu swap", bytes, {kSpreadInitial, kTabuSwap, 12, 120}},
      {"few values, spread, error-weighted", few, {kSpreadInitial, kErrorWeightedSwap, 30, 200}},
      {"tiny codebook, error-weighted", few, {kSpreadInitial, kErrorWeightedSwap, 2, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = RunSearch(c.set, c.search, 1, false);
    for (int32_t width : {2, 5}) {
      const Outcome several = RunSearch(c.set, c.search, width, false);
      EXPECT_EQ(several.Codes, one.Codes) << width << " at once";
      EXPECT_EQ(several.Map, one.Map) << width << " at once";
      EXPECT_EQ(several.Error, one.Error) << width << " at once";
    }
    const Outcome plain = RunSearch(c.set, c.search, 1, true);
    EXPECT_EQ(plain.Codes, one.Codes) << "plain trials";
    EXPECT_EQ(plain.Map, one.Map) << "plain trials";
    EXPECT_EQ(one.Method.rfind(c.search.Initial == kSpreadInitial ? "Spread" : "Random", 0), 0u)
        << one.Method;
  }
  // The options change the search (else the comparisons above would prove little).
  const Outcome defaults = RunSearch(bytes, {kRandomInitial, kRandomSwap, 24, 160}, 1, false);
  const Outcome weighted =
      RunSearch(bytes, {kRandomInitial, kErrorWeightedSwap, 24, 160}, 1, false);
  EXPECT_NE(defaults.Codes, weighted.Codes);
  FreeCodebook(bytes);
  FreeCodebook(few);
}

TEST_F(WeightedSearchTest, SpreadStartIsAtTheGLAFixedPointBeforeTheFirstSwap) {
  Codebook set;
  MakeRandomSet(set, 1500, 2, 200, 9);
  const int32_t size = 16;
  SetLSParameters(0, kRandomSwap, 2, 0, size, size, 0);
  SetLSSeed(5);
  SetLSInitialCodebook(kSpreadInitial);
  Codebook codebook;
  Codebook previous;
  Partitioning partitioning;
  CreateNewCodebook(codebook, size, set);
  CreateNewCodebook(previous, size, set);
  CreateNewPartitioning(partitioning, set, size);
  double error = 0.0;
  IterateByLocalSearch(set, codebook, partitioning, 0, &error);
  SetLSInitialCodebook(kRandomInitial);
  // A further centroid step moves no code vector.
  std::vector<int32_t> changed(size, 0);
  std::vector<int32_t> changedList(size, 0);
  EXPECT_EQ(lsdetail::CentroidStep(set, previous, codebook, partitioning, changed.data(),
                                   changedList.data()),
            0);
  FreeCodebook(codebook);
  FreeCodebook(previous);
  FreePartitioning(partitioning);
  FreeCodebook(set);
}

}  // namespace
