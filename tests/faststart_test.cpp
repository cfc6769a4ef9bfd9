// The fast start for large sets on every thread, against the one-thread forms: the reading of a
// training set in blocks, the count of distinct vectors in chunks, and the sampled spread start (a
// GLA fixed point on the whole set, the same codebook for every thread count, its fallbacks). tovek
// -I2 on threads is tested in faststart_program_test (its runs fork, which the pool of threads
// started here would not survive).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "cbfile.h"
#include "cbweight.h"
#include "memory_check.h"
#include "random.h"
#include "solution_fixture.h"
#include "testutil.h"
#include "workers.h"

namespace {

using FastStartTest = testutil::MemoryCheckedTest;

constexpr int32_t kThreads = 4;

// Sets the worker threads for the test's scope and back to one after it.
struct ThreadScope {
  explicit ThreadScope(int32_t threads) { platform::SetWorkerThreads(threads); }
  ~ThreadScope() { platform::SetWorkerThreads(1); }
};

// n two-dimensional vectors around `clusters` centres (elements 0..255), frequencies 1 to 3;
// every `repeat`-th vector repeats the one before it, and every 11th has frequency 0.
void ClusteredSet(Codebook& set, int32_t n, int32_t clusters, int32_t repeat) {
  Vectors vectors;
  std::vector<int32_t> freqs;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = i % clusters;
    std::vector<int32_t> v = {(20 + 53 * c + (i * 7) % 13) % 256,
                              (200 - 31 * c + (i * 11) % 17 + 256) % 256};
    if (repeat > 0 && i % repeat == 0 && i > 0) v = vectors.back();
    vectors.push_back(v);
    freqs.push_back(i % 11 == 5 ? 0 : 1 + i % 3);
  }
  MakeTrainingSet(set, vectors, freqs);
}

Vectors ListedVectors(const Codebook& set, const std::vector<int32_t>& listed, int32_t count) {
  Vectors vectors;
  for (int32_t k = 0; k < count; ++k) {
    const BookNode& entry = set.Book[listed[k]];
    EXPECT_GT(entry.Freq, 0);
    vectors.emplace_back(entry.Vector, entry.Vector + CodebookDimension(set));
  }
  return vectors;
}

// Every field of every entry, for comparing two readings of one file.
std::vector<std::string> Entries(const Codebook& set) {
  std::vector<std::string> entries;
  for (int32_t i = 0; i < set.BookSize; ++i) {
    const BookNode& e = set.Book[i];
    std::ostringstream text;
    text << e.Freq << ' ' << e.VectorMean << ' ' << (e.Name != nullptr ? e.Name : "-");
    for (int32_t k = 0; k < CodebookDimension(set); ++k) text << ' ' << e.Vector[k];
    entries.push_back(text.str());
  }
  return entries;
}

TEST_F(FastStartTest, TrainingSetReadOnThreadsAsOnOne) {
  // More records than one block of the threaded reading; named records (of other sizes) in the
  // first block, at a block's start and last, or none; two-byte elements up to 65535.
  struct Case {
    const char* label;
    std::vector<int32_t> named;
  };
  const Case cases[] = {{"no names", {}},
                        {"named in the first block", {40000}},
                        {"named at a block's start and last", {65536, 69999}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SetEntry> entries;
    for (int32_t i = 0; i < 70000; ++i) {
      entries.push_back({{(i * 7919) % 65536, 65535 - i % 4096, i % 3}, 1 + i % 5});
    }
    for (int32_t i : c.named) entries[i].name = "named vector";
    SetShape shape;
    shape.width = 3;
    shape.bytes = 2;
    shape.maxValue = 65535;
    Codebook set;
    BuildSet(set, entries, shape);
    testutil::TempDir dir;
    const std::string path = dir.File("t.ts");
    WriteCodebook(path.c_str(), set, 1);
    Codebook one;
    Codebook many;
    {
      const ThreadScope threads(1);
      ReadCodebook(path.c_str(), one);
    }
    {
      const ThreadScope threads(kThreads);
      ReadCodebook(path.c_str(), many);
    }
    EXPECT_EQ(Entries(one), Entries(set));
    EXPECT_EQ(Entries(many), Entries(one));
    EXPECT_EQ(many.TotalFreq, one.TotalFreq);
    FreeCodebook(many);
    FreeCodebook(one);
    FreeCodebook(set);
  }
}

TEST_F(FastStartTest, DistinctVectorsOnThreadsAsOnOne) {
  struct Case {
    const char* label;
    int32_t n;
    int32_t clusters;
    int32_t repeat;  // 0: none
  };
  // Many duplicates; all distinct but for the repeats of the cluster pattern; one vector only
  // (repeat 1); fewer distinct vectors than some capacities.
  const Case cases[] = {{"duplicates", 5000, 40, 3},
                        {"few repeats", 3000, 250, 0},
                        {"one vector", 800, 1, 1},
                        {"few distinct", 2000, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Codebook set;
    ClusteredSet(set, c.n, c.clusters, c.repeat);
    for (int32_t capacity : {0, 1, 7, 100000}) {
      SCOPED_TRACE(capacity);
      std::vector<int32_t> one(static_cast<std::size_t>(capacity) + 1, -1);
      std::vector<int32_t> many(static_cast<std::size_t>(capacity) + 1, -1);
      int32_t distinctOne = 0;
      int32_t distinctMany = 0;
      {
        const ThreadScope threads(1);
        distinctOne = ListDistinctVectors(set, one.data(), capacity);
      }
      {
        const ThreadScope threads(kThreads);
        distinctMany = ListDistinctVectors(set, many.data(), capacity);
      }
      ASSERT_EQ(distinctMany, distinctOne);
      const int32_t listed = std::min(capacity, distinctOne);
      EXPECT_EQ(many[listed], -1);  // nothing beyond the listed ones
      if (distinctOne <= capacity) {
        EXPECT_EQ(many, one);  // the one-thread listing itself, which the draws use
      } else {
        EXPECT_EQ(ListedVectors(set, many, listed), ListedVectors(set, one, listed));
      }
    }
    FreeCodebook(set);
  }
}

// The codebook's vectors, in order.
Vectors CodeVectors(const Codebook& codebook) {
  Vectors vectors;
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    vectors.emplace_back(codebook.Book[j].Vector,
                         codebook.Book[j].Vector + CodebookDimension(codebook));
  }
  return vectors;
}

// Whether the codebook is a GLA fixed point of the set: the centroid step after the optimal
// partition moves no code vector.
bool IsFixedPoint(const Codebook& set, const Codebook& codebook) {
  Codebook moved;
  CreateNewCodebook(moved, codebook.BookSize, set);
  CopyCodebook(codebook, moved);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, codebook.BookSize);
  GenerateOptimalPartitioningGeneral(set, moved, partitioning, 0);
  GenerateOptimalCodebook(set, moved, partitioning);
  FillEmptyPartitions(set, moved, partitioning);
  const bool fixed = CodeVectors(moved) == CodeVectors(codebook);
  FreePartitioning(partitioning);
  FreeCodebook(moved);
  return fixed;
}

Vectors SampledStart(const Codebook& set, int32_t size, int32_t threads, int32_t seed) {
  const ThreadScope scope(threads);
  Codebook codebook;
  CreateNewCodebook(codebook, size, set);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, size);
  initrandom(seed);
  GenerateSampledSpreadCodebook(set, codebook, partitioning);
  EXPECT_TRUE(IsFixedPoint(set, codebook));
  // The partition left is the optimal one of the codebook.
  Partitioning optimal;
  CreateNewPartitioning(optimal, set, size);
  GenerateOptimalPartitioningGeneral(set, codebook, optimal, 0);
  for (int32_t t = 0; t < set.BookSize; ++t) {
    int64_t own = 0;
    int64_t best = 0;
    own = VectorDistance(codebook.Book[partitioning.Map[t]].Vector, set.Book[t].Vector,
                         CodebookDimension(set), MAXDIST, 0);
    best = VectorDistance(codebook.Book[optimal.Map[t]].Vector, set.Book[t].Vector,
                          CodebookDimension(set), MAXDIST, 0);
    EXPECT_EQ(own, best) << "vector " << t;
  }
  FreePartitioning(optimal);
  FreePartitioning(partitioning);
  for (int32_t j = 0; j < size; ++j) EXPECT_EQ(codebook.Book[j].Freq, 1);
  const Vectors vectors = CodeVectors(codebook);
  FreeCodebook(codebook);
  return vectors;
}

TEST_F(FastStartTest, SampledSpreadStartIsAFixedPointOfTheWholeSetOnAnyThreadCount) {
  struct Case {
    const char* label;
    int32_t n;
    int32_t size;
  };
  // A sample of 256 x 6 entries out of 4000; a set no larger than that size (the whole set).
  const Case cases[] = {{"sampled", 4000, 6}, {"whole set", 1500, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Codebook set;
    ClusteredSet(set, c.n, 9, 4);
    EXPECT_EQ(SpreadSampleSize(set.BookSize, c.size) > 0, c.n > 256 * c.size);
    const Vectors one = SampledStart(set, c.size, 1, 17);
    EXPECT_EQ(SampledStart(set, c.size, kThreads, 17), one);
    EXPECT_EQ(std::set<std::vector<int32_t>>(one.begin(), one.end()).size(),
              static_cast<std::size_t>(c.size));
    EXPECT_NE(SampledStart(set, c.size, 1, 18), one);  // the seed draws the sample
    FreeCodebook(set);
  }
}

TEST_F(FastStartTest, SampleWithTooFewDistinctVectorsFallsBackToTheWholeSet) {
  // Almost all the frequency on one vector: 1024 draws by frequency meet few of the others, so
  // the sample cannot give four distinct code vectors and the whole set is drawn from.
  Vectors vectors = {{128, 128}};
  std::vector<int32_t> freqs = {2000000};
  for (int32_t i = 0; i < 1200; ++i) {
    vectors.push_back({(i * 37) % 256, (i * 91) % 256});
    freqs.push_back(1);
  }
  Codebook set;
  MakeTrainingSet(set, vectors, freqs);
  const Vectors one = SampledStart(set, 4, 1, 5);
  EXPECT_EQ(std::set<std::vector<int32_t>>(one.begin(), one.end()).size(), 4u);
  EXPECT_EQ(SampledStart(set, 4, kThreads, 5), one);
  FreeCodebook(set);
}

TEST_F(FastStartTest, TimeBudgetEndsTheWholeSetIterations) {
  Codebook set;
  ClusteredSet(set, 4000, 9, 0);
  Codebook codebook;
  CreateNewCodebook(codebook, 6, set);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, 6);
  initrandom(3);
  int32_t asked = 0;
  GenerateSampledSpreadCodebook(set, codebook, partitioning, [&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(asked, 1);  // asked after the first whole-set iteration, which moved code vectors
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(set);
}

}  // namespace
