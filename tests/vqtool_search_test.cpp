// The fixed seed of the local search, in the search itself and through vqtool search.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cb.h"
#include "ls.h"
#include "memctrl.h"
#include "platform.h"
#include "random.h"

namespace {

using Vectors = std::vector<std::vector<int32_t>>;

// 300 random 2-D training vectors, the same in every run.
void MakeSet(Codebook& set) {
  std::mt19937 engine(99);
  CreateNewTrainingSet(set, 300, 2, 1, 2, 0, 1000, 0, "");
  for (int32_t i = 0; i < set.BookSize; i++) {
    set.Book[i].Vector[0] = static_cast<int32_t>(engine() % 1000);
    set.Book[i].Vector[1] = static_cast<int32_t>(engine() % 1000);
    set.Book[i].Freq = 1;
  }
  set.TotalFreq = set.BookSize;
  CalculateVectorMeans(set);
}

Vectors CodeVectors(const Codebook& codebook) {
  Vectors vectors;
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    vectors.emplace_back(codebook.Book[i].Vector, codebook.Book[i].Vector + 2);
  }
  return vectors;
}

// One whole search of 8 code vectors with the given seed; returns the code vectors and the error.
Vectors Search(const Codebook& set, int32_t seed, int32_t iterations, double* error) {
  SetLSParameters(0, kRandomSwap, 2, iterations, 8, 8, 0);
  SetLSSeed(seed);
  Codebook codebook;
  Partitioning partitioning;
  CreateNewCodebook(codebook, 8, set);
  CreateNewPartitioning(partitioning, set, 8);
  IterateByLocalSearch(set, codebook, partitioning, 0, error);
  const Vectors vectors = CodeVectors(codebook);
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  SetLSSeed(0);
  return vectors;
}

int64_t FixedClock() {
  return 1000;
}
int64_t FixedProcessId() {
  return 1;
}

TEST(SearchSeed, FixedSeedRepeatsTheSearchExactly) {
  Codebook set;
  MakeSet(set);
  double first = 0, again = 0, other = 0;
  const Vectors a = Search(set, 7, 30, &first);
  EXPECT_EQ(Search(set, 7, 30, &again), a);
  EXPECT_EQ(again, first);
  EXPECT_NE(Search(set, 8, 30, &other), a);

  // The seed is the one the random numbers start from: without trials the codebook is the random
  // draw that follows initrandom(seed).
  double ignored = 0;
  const Vectors initial = Search(set, 12345, 0, &ignored);
  Codebook drawn;
  CreateNewCodebook(drawn, 8, set);
  lsdetail::BeginMoves(set, 8);
  initrandom(12345);
  lsdetail::GenerateRandomCodebook(set, drawn);
  lsdetail::EndMoves();
  EXPECT_EQ(CodeVectors(drawn), initial);
  FreeCodebook(drawn);
  FreeCodebook(set);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(SearchSeed, SeedZeroStillSeedsFromTheClockAndProcessId) {
  Codebook set;
  MakeSet(set);
  platform::SetWallClockForTesting(FixedClock);
  platform::SetProcessIdForTesting(FixedProcessId);
  double clock = 0, fixed = 0;
  const Vectors fromClock = Search(set, 0, 10, &clock);
  platform::SetWallClockForTesting(nullptr);
  platform::SetProcessIdForTesting(nullptr);
  EXPECT_EQ(Search(set, 1000 ^ (1 << 2), 10, &fixed), fromClock);
  EXPECT_EQ(fixed, clock);
  FreeCodebook(set);
}

}  // namespace
