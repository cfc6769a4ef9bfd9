// The fast start for large sets on every thread, against the one-thread forms: the reading of a
// training set in blocks, the count of distinct vectors in chunks, the greedy spread draw and the
// start's GLA to the fixed point against plain references, and the sampled spread start (a GLA
// fixed point on the whole set, the same codebook for every thread count, its fallbacks). tovek
// -I2 and -I3 on threads are tested in faststart_program_test (their runs fork, which the pool of
// threads started here would not survive).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "cbfile.h"
#include "cbpart.h"
#include "cbrefine.h"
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

// n vectors of `dimension` elements around `clusters` centres, each element scale x a value in
// 0..255 (scale 1: bytes; scale 16: beyond bytes, but narrow enough for 32-bit sums; scale 4096:
// wide data, for the stopping kernel), frequencies 1 to 3, every 7th vector a repeat of the one
// before.
void ClusteredSetOf(Codebook& set, int32_t n, int32_t clusters, int32_t dimension, int32_t scale) {
  Vectors vectors;
  std::vector<int32_t> freqs;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = i % clusters;
    std::vector<int32_t> v(dimension);
    for (int32_t k = 0; k < dimension; ++k) {
      v[k] = scale * ((37 * c + 11 * k + (i * (k + 3)) % 23) % 256);
    }
    if (i % 7 == 6) v = vectors.back();
    vectors.push_back(v);
    freqs.push_back(1 + i % 3);
  }
  MakeTrainingSet(set, vectors, freqs, 255 * scale);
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

Vectors SampledStart(const Codebook& set, int32_t size, int32_t threads, int32_t seed,
                     SpreadDraw draw = SpreadDraw::kPlain) {
  const ThreadScope scope(threads);
  Codebook codebook;
  CreateNewCodebook(codebook, size, set);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, size);
  initrandom(seed);
  GenerateSampledSpreadCodebook(set, codebook, partitioning, nullptr, draw);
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
    Codebook set;
    ClusteredSet(set, c.n, 9, 4);
    EXPECT_EQ(SpreadSampleSize(set.BookSize, c.size) > 0, c.n > 256 * c.size);
    for (const SpreadDraw draw : {SpreadDraw::kPlain, SpreadDraw::kGreedy}) {
      SCOPED_TRACE(std::string(c.label) + (draw == SpreadDraw::kGreedy ? ", greedy" : ""));
      const Vectors one = SampledStart(set, c.size, 1, 17, draw);
      EXPECT_EQ(SampledStart(set, c.size, kThreads, 17, draw), one);
      EXPECT_EQ(std::set<std::vector<int32_t>>(one.begin(), one.end()).size(),
                static_cast<std::size_t>(c.size));
      EXPECT_NE(SampledStart(set, c.size, 1, 18, draw), one);  // the seed draws the sample
    }
    FreeCodebook(set);
  }
}

// The greedy spread draw as plainly as it can be written, on one thread: the first code vector by
// frequency, then for each next one the candidates drawn by frequency x squared distance to the
// nearest chosen one, each scored by the whole sum of frequency x nearest squared distance with
// it added, the lowest sum kept (the first drawn among equal sums).
Vectors ReferenceGreedyDraw(const Codebook& set, int32_t size, int32_t seed) {
  const int32_t dimension = CodebookDimension(set);
  const auto distance = [&](const int32_t* a, const int32_t* b) {
    int64_t sum = 0;
    for (int32_t k = 0; k < dimension; ++k) sum += int64_t{a[k] - b[k]} * (a[k] - b[k]);
    return sum;
  };
  initrandom(seed);
  Codebook unused;
  CreateNewCodebook(unused, size, set);
  DrawTable table;
  CreateDrawTable(table, set);
  std::vector<const int32_t*> chosen = {set.Book[DrawTrainingVector(table, set, unused, 0)].Vector};
  FreeDrawTable(table);
  FreeCodebook(unused);
  std::vector<int64_t> nearest(set.BookSize);
  WeightTree tree;
  CreateWeightTree(tree, set.BookSize);
  const auto weigh = [&](int32_t t) {
    const int32_t freq = set.Book[t].Freq;
    SetWeight(tree, t, freq > 0 ? Weight(freq) * Weight(nearest[t]) : 0);
  };
  for (int32_t t = 0; t < set.BookSize; ++t) {
    nearest[t] = distance(chosen[0], set.Book[t].Vector);
    weigh(t);
  }
  const int32_t candidates = 2 + static_cast<int32_t>(std::floor(std::log(double(size))));
  while (static_cast<int32_t>(chosen.size()) < size) {
    int32_t best = -1;
    Weight lowest = 0;
    for (int32_t c = 0; c < candidates; ++c) {
      const int32_t drawn = DrawWeightedEntry(tree);
      Weight total = 0;
      for (int32_t t = 0; t < set.BookSize; ++t) {
        const int64_t d =
            std::min(nearest[t], distance(set.Book[drawn].Vector, set.Book[t].Vector));
        total += Weight(std::max(set.Book[t].Freq, 0)) * Weight(d);
      }
      if (best < 0 || total < lowest) {
        best = drawn;
        lowest = total;
      }
    }
    chosen.push_back(set.Book[best].Vector);
    for (int32_t t = 0; t < set.BookSize; ++t) {
      nearest[t] = std::min(nearest[t], distance(chosen.back(), set.Book[t].Vector));
      weigh(t);
    }
  }
  FreeWeightTree(tree);
  Vectors vectors;
  for (const int32_t* v : chosen) vectors.emplace_back(v, v + dimension);
  return vectors;
}

Vectors GreedyDraw(const Codebook& set, int32_t size, int32_t threads, int32_t seed) {
  const ThreadScope scope(threads);
  Codebook codebook;
  CreateNewCodebook(codebook, size, set);
  initrandom(seed);
  GenerateGreedySpreadCodebook(set, codebook);
  const Vectors vectors = CodeVectors(codebook);
  FreeCodebook(codebook);
  return vectors;
}

// A set on a coarse lattice (2-D, elements 0, 3, ..., 18), so that many vectors lie equally far
// from several code vectors; frequencies 0 to 3.
void LatticeSet(Codebook& set, int32_t n) {
  Vectors vectors;
  std::vector<int32_t> freqs;
  for (int32_t i = 0; i < n; ++i) {
    vectors.push_back({3 * (i % 7), 3 * ((i * 5 / 7) % 7)});
    freqs.push_back(i % 13 == 4 ? 0 : 1 + i % 3);
  }
  MakeTrainingSet(set, vectors, freqs);
}

TEST_F(FastStartTest, GreedySpreadDrawIsThePlainOneOnAnyThreadCount) {
  EXPECT_EQ(GreedySpreadCandidates(1), 2);
  EXPECT_EQ(GreedySpreadCandidates(2), 2);
  EXPECT_EQ(GreedySpreadCandidates(3), 3);
  EXPECT_EQ(GreedySpreadCandidates(7), 3);
  EXPECT_EQ(GreedySpreadCandidates(8), 4);
  EXPECT_EQ(GreedySpreadCandidates(256), 7);
  EXPECT_EQ(GreedySpreadCandidates(30000), 12);
  struct Case {
    const char* label;
    int32_t size;
    int32_t seed;
    int32_t dimension;  // 2: the clusters or the lattice of 2-D vectors
    int32_t scale;      // of ClusteredSetOf; 0: the lattice
  };
  // Clusters with repeated vectors and frequencies 0; a lattice, where candidates often score
  // alike and vectors often lie at one distance from several code vectors; bytes in 40-D, where
  // the narrow kernel stops within the vectors, and wide elements, which it does not take.
  const Case cases[] = {{"clusters", 6, 4, 2, 1},
                        {"clusters, more codes", 20, 5, 2, 1},
                        {"lattice", 12, 6, 2, 0},
                        {"40-D bytes", 16, 7, 40, 1},
                        {"24-D beyond bytes", 16, 9, 24, 16},
                        {"wide 24-D", 16, 8, 24, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Codebook set;
    if (c.scale == 0) {
      LatticeSet(set, 3000);
    } else if (c.dimension == 2) {
      ClusteredSet(set, 3000, 30, 4);
    } else {
      ClusteredSetOf(set, 3000, 40, c.dimension, c.scale);
    }
    const Vectors reference = ReferenceGreedyDraw(set, c.size, c.seed);
    EXPECT_EQ(GreedyDraw(set, c.size, 1, c.seed), reference);
    EXPECT_EQ(GreedyDraw(set, c.size, kThreads, c.seed), reference);
    FreeCodebook(set);
  }
  // 1-D values 0 to 8 alike in number: candidates mirrored about the first code vector score
  // alike, and the first drawn is kept.
  Vectors mirrored;
  for (int32_t i = 0; i < 900; ++i) mirrored.push_back({i % 9});
  Codebook set;
  MakeTrainingSet(set, mirrored);
  for (int32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const Vectors reference = ReferenceGreedyDraw(set, 3, seed);
    EXPECT_EQ(GreedyDraw(set, 3, 1, seed), reference);
    EXPECT_EQ(GreedyDraw(set, 3, kThreads, seed), reference);
  }
  FreeCodebook(set);
}

// The start's GLA to the fixed point as the plain loop of the module routines: the optimal
// partition, then centroid step, refill and optimal partition until the centroid step with its
// refill moves nothing, at most `limit` steps.
int32_t PlainRefine(const Codebook& set, Codebook& codebook, Partitioning& partitioning,
                    int32_t limit, int32_t stopAfter) {
  GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  int32_t steps = 0;
  for (int32_t iteration = 0; iteration < limit; ++iteration) {
    const Vectors before = CodeVectors(codebook);
    GenerateOptimalCodebook(set, codebook, partitioning);
    FillEmptyPartitions(set, codebook, partitioning);
    ++steps;
    if (CodeVectors(codebook) == before) break;
    GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
    if (steps == stopAfter) break;
  }
  for (int32_t j = 0; j < codebook.BookSize; ++j) codebook.Book[j].Freq = 1;
  return steps;
}

// A solution's code vectors, map and member chains (each partition's members in chain order),
// and the steps made.
struct Refined {
  Vectors codes;
  std::vector<int32_t> map;
  std::vector<std::vector<int32_t>> chains;
  int32_t steps;
  bool operator==(const Refined&) const = default;
};

// Runs the plain loop (threads 0) or RefineToFixedPointByGLA on the given threads from the code
// vectors of `set` at `entries`.
Refined Refine(const Codebook& set, const std::vector<int32_t>& entries, int32_t threads,
               int32_t limit, int32_t stopAfter) {
  const ThreadScope scope(threads > 0 ? threads : 1);
  Vectors start;
  for (const int32_t t : entries) start.push_back(VectorOf(set.Book[t], CodebookDimension(set)));
  Codebook codebook;
  MakeCodebook(codebook, set, start);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, codebook.BookSize);
  Refined result;
  int32_t asked = 0;
  result.steps = threads == 0 ? PlainRefine(set, codebook, partitioning, limit, stopAfter)
                              : RefineToFixedPointByGLA(set, codebook, partitioning, limit,
                                                        [&] { return ++asked == stopAfter; });
  result.codes = CodeVectors(codebook);
  result.map = MapOf(partitioning);
  for (int32_t p = 0; p < codebook.BookSize; ++p) {
    result.chains.emplace_back();
    for (int32_t v = partitioning.First[p]; v != -1; v = partitioning.Next[v]) {
      result.chains.back().push_back(v);
    }
  }
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  return result;
}

TEST_F(FastStartTest, StartGLAIsThePlainLoopOnAnyThreadCount) {
  struct Case {
    const char* label;
    int32_t n;
    bool lattice;
    std::vector<int32_t> entries;  // the training vectors the codebook starts from
    int32_t limit;
    int32_t stopAfter;      // 0: never asked to stop
    int32_t dimension = 2;  // above 2: ClusteredSetOf with `scale`
    int32_t scale = 1;
  };
  const std::vector<int32_t> twelve = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // In the clusters entry 4 repeats entry 3 (two equal code vectors: an empty partition to
  // refill); with 60 vectors and 12 code vectors the table of code distances is not kept.
  const Case cases[] = {
      {"clusters", 3000, false, twelve, 1000, 0},
      {"lattice, ties", 3000, true, {0, 2, 5, 9, 14, 20, 27, 35, 36, 41}, 1000, 0},
      {"lattice, two equal code vectors", 2000, true, {0, 0, 7, 14, 1, 8}, 1000, 0},
      {"without the table", 60, false, twelve, 1000, 0},
      {"limit", 3000, false, twelve, 2, 0},
      {"stopped", 3000, true, {0, 2, 5, 9, 14, 20}, 1000, 2},
      {"40-D bytes", 3000, false, twelve, 1000, 0, 40, 1},
      {"24-D beyond bytes", 3000, false, twelve, 1000, 0, 24, 16},
      {"wide 24-D", 3000, false, twelve, 1000, 0, 24, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Codebook set;
    if (c.lattice) {
      LatticeSet(set, c.n);
    } else if (c.dimension > 2) {
      ClusteredSetOf(set, c.n, 9, c.dimension, c.scale);
    } else {
      ClusteredSet(set, c.n, 9, 4);
    }
    const Refined plain = Refine(set, c.entries, 0, c.limit, c.stopAfter);
    EXPECT_GT(plain.steps, 1);
    EXPECT_EQ(Refine(set, c.entries, 1, c.limit, c.stopAfter), plain);
    EXPECT_EQ(Refine(set, c.entries, kThreads, c.limit, c.stopAfter), plain);
    FreeCodebook(set);
  }
}

TEST_F(FastStartTest, StartGLAIsThePlainLoopOnSmallSetsFullOfTies) {
  // Sets of 1-D and 2-D vectors with elements 0 to 9, so that vectors often lie equally far from
  // several code vectors before and after a centroid step, from code vectors drawn among them
  // (equal ones too); a fixed generator makes them.
  uint32_t state = 12345;
  const auto next = [&state](uint32_t below) {
    state = state * 1103515245u + 12345u;
    return static_cast<int32_t>((state >> 16) % below);
  };
  for (int32_t round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const int32_t dimension = 1 + round % 2;
    Vectors vectors;
    std::vector<int32_t> freqs;
    for (int32_t i = 0; i < 200; ++i) {
      std::vector<int32_t> v;
      for (int32_t k = 0; k < dimension; ++k) v.push_back(next(10));
      vectors.push_back(v);
      freqs.push_back(1 + next(3));
    }
    Codebook set;
    MakeTrainingSet(set, vectors, freqs);
    std::vector<int32_t> entries;
    const int32_t size = 3 + next(8);
    for (int32_t j = 0; j < size; ++j) entries.push_back(next(200));
    const Refined plain = Refine(set, entries, 0, 1000, 0);
    EXPECT_EQ(Refine(set, entries, 1, 1000, 0), plain);
    EXPECT_EQ(Refine(set, entries, kThreads, 1000, 0), plain);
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
