// The trial interface of the local search: a trial is fully determined by the best solution it
// starts from and the draws it is given.  The plain and the fast implementation must agree step by
// step, a trial must not depend on what another trial did before it (the property that lets
// several trials from one best solution run side by side), and a trial whose partition steps run
// on several threads must give what it gives on one.
#include "lstrial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "ls.h"
#include "memory_check.h"
#include "partition_check.h"
#include "random.h"
#include "solution_fixture.h"
#include "workers.h"

namespace {

using lsdetail::BestSolution;
using lsdetail::Trial;
using lsdetail::TrialKind;

// What a trial holds after its steps: the code vectors, the partition map and the error.
struct State {
  Vectors codes;
  std::vector<int32_t> map;
  double error;
};

State StateOf(const Trial& trial, const Codebook& set) {
  State s;
  const int32_t dimension = CodebookDimension(trial.Codes);
  for (int32_t j = 0; j < trial.Codes.BookSize; ++j) {
    s.codes.emplace_back(trial.Codes.Book[j].Vector, trial.Codes.Book[j].Vector + dimension);
  }
  for (int32_t t = 0; t < set.BookSize; ++t) s.map.push_back(lsdetail::TrialPartitionOf(trial, t));
  s.error = lsdetail::TrialError(trial, set);
  if (!lsdetail::RunsOnWorkers(trial)) {
    EXPECT_TRUE(PartitioningIsConsistent(set, trial.Partition));
  }
  return s;
}

// A fast trial's kept distances are its vectors' distances to their code vectors, every
// partition's radius bounds its members' distances (a radius too small would leave out a
// partition that can lose a member), and its partitions' sums and counts are those of the members
// its changes give them.
::testing::AssertionResult KeptRecordsHold(const Trial& trial, const Codebook& set) {
  const int32_t dimension = CodebookDimension(set);
  const int32_t k = trial.Codes.BookSize;
  std::vector<int64_t> sums(static_cast<std::size_t>(k) * dimension, 0);
  std::vector<int64_t> freq(k, 0), count(k, 0);
  for (int32_t t = 0; t < set.BookSize; ++t) {
    const int32_t c = lsdetail::TrialPartitionOf(trial, t);
    for (int32_t l = 0; l < dimension; ++l) {
      sums[static_cast<std::size_t>(c) * dimension + l] +=
          int64_t{set.Book[t].Freq} * set.Book[t].Vector[l];
    }
    freq[c] += set.Book[t].Freq;
    ++count[c];
    int64_t d = 0;
    for (int32_t l = 0; l < dimension; ++l) {
      const int64_t e = int64_t{set.Book[t].Vector[l]} - trial.Codes.Book[c].Vector[l];
      d += e * e;
    }
    if (lsdetail::TrialDistanceOf(trial, t) != d) {
      return ::testing::AssertionFailure() << "kept distance of " << t << " is "
                                           << lsdetail::TrialDistanceOf(trial, t) << ", not " << d;
    }
    if (trial.Fast.Radius[c] < d) {
      return ::testing::AssertionFailure() << "radius " << trial.Fast.Radius[c] << " of " << c
                                           << " below its member " << t << " at " << d;
    }
  }
  for (int32_t c = 0; c < k; ++c) {
    const PartitionSum& kept = trial.Partition.PartitionSums[c];
    const bool same = kept.Freq == freq[c] && trial.Partition.VectorCount[c] == count[c] &&
                      std::equal(kept.Sum, kept.Sum + dimension,
                                 sums.begin() + static_cast<std::ptrdiff_t>(c) * dimension);
    if (!same) return ::testing::AssertionFailure() << "sums of partition " << c << " differ";
  }
  return ::testing::AssertionSuccess();
}

void ExpectSame(const State& a, const State& b) {
  EXPECT_EQ(a.codes, b.codes);
  EXPECT_EQ(a.map, b.map);
  EXPECT_EQ(std::memcmp(&a.error, &b.error, sizeof(double)), 0) << a.error << " != " << b.error;
}

// Runs one trial from `best` with `draw` and `gla` GLA iterations.
State RunTrial(Trial& trial, const Codebook& set, const BestSolution& best,
               const lsdetail::SwapDraw& draw, int gla) {
  lsdetail::StartTrial(trial, set, best);
  lsdetail::SwapInTrial(trial, set, draw);
  lsdetail::RefineTrial(trial, set, gla, 0);
  return StateOf(trial, set);
}

// A random solution of `size` code vectors and its optimal partition.
struct Solution {
  Codebook codebook;
  Partitioning partitioning;
  Solution(const Codebook& set, int32_t size, int32_t seed) {
    CreateNewCodebook(codebook, size, set);
    CreateNewPartitioning(partitioning, set, size);
    initrandom(seed);
    GenerateRandomCodebook(set, codebook);
    GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  }
  ~Solution() {
    FreeCodebook(codebook);
    FreePartitioning(partitioning);
  }
};

using TrialInterfaceTest = testutil::MemoryCheckedTest;

TEST_F(TrialInterfaceTest, TrialsGivenTheSameDrawsAgreeWhateverRanBefore) {
  struct Case {
    const char* name;
    int32_t count, dimension, range, size, gla;
    int32_t clusters;  // 0: every element uniform over the range
  };
  const Case cases[] = {
      // Few distinct values: equal distances everywhere, emptied partitions, narrow kernel.
      {"4-d values 0..3", 800, 4, 4, 24, 2, 0},
      {"16-d bytes", 1200, 16, 256, 40, 3, 0},
      // Values whose squared distances pass 32 bits: the wide kernel.
      {"3-d values up to 2^30", 600, 3, 1 << 30, 16, 2, 0},
      // Tight clusters, as many as code vectors: most partitions are left out by their radius,
      // the others looked at by their ranking; on the wide kernel too.
      {"8-d clusters", 3000, 8, 256, 30, 2, 30},
      {"3-d clusters up to 2^30", 2000, 3, 1 << 30, 20, 3, 20},
      // Without GLA iterations the radii that a repair leaves are those the next trials test.
      {"8-d clusters, no GLA", 3000, 8, 256, 30, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 engine(static_cast<uint32_t>(c.count));
    Vectors vectors(c.count, std::vector<int32_t>(c.dimension));
    Vectors centres(c.clusters, std::vector<int32_t>(c.dimension));
    for (auto& v : centres) {
      for (auto& e : v) e = static_cast<int32_t>(engine() % static_cast<uint32_t>(c.range));
    }
    const uint32_t noise = static_cast<uint32_t>(c.range / 64);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      for (int32_t l = 0; l < c.dimension; ++l) {
        const uint32_t u = engine();
        vectors[i][l] = c.clusters == 0 ? static_cast<int32_t>(u % static_cast<uint32_t>(c.range))
                                        : std::clamp(centres[i % c.clusters][l] +
                                                         static_cast<int32_t>(u % (2 * noise + 1)) -
                                                         static_cast<int32_t>(noise),
                                                     0, c.range - 1);
      }
    }
    Codebook set;
    MakeTrainingSet(set, vectors, {}, c.range - 1);
    SetLSParameters(0, kRandomSwap, c.gla, 1, c.size, c.size, 0);
    Solution plainBest(set, c.size, 5), fastBest(set, c.size, 5);
    lsdetail::BeginMoves(set, c.size);
    Trial plain, fast, other;
    lsdetail::CreateTrial(plain, TrialKind::kPlain, set, c.size);
    lsdetail::CreateTrial(fast, TrialKind::kFast, set, c.size);
    lsdetail::CreateTrial(other, TrialKind::kFast, set, c.size);
    BestSolution bp{&plainBest.codebook, &plainBest.partitioning, nullptr, 0};
    BestSolution bf{&fastBest.codebook, &fastBest.partitioning, nullptr, 0};
    lsdetail::MeasureBest(plain, set, bp);
    lsdetail::MeasureBest(fast, set, bf);
    lsdetail::MeasureBest(other, set, bf);  // the same distances again: the last one is kept
    // The sibling's partition steps decide in chunks on three threads, whatever the processors.
    platform::SetWorkerThreads(3);
    lsdetail::SpreadTrialSteps(other, set, 3);
    EXPECT_EQ(bp.Error, bf.Error);
    int accepted = 0;
    initrandom(9);
    for (int i = 0; i < 40; ++i) {
      // A sibling trial from the same best with draws of its own, run first and dropped.
      const lsdetail::SwapDraw before = lsdetail::DrawSwap(kRandomSwap, set, fastBest.codebook);
      RunTrial(other, set, bf, before, c.gla);
      const lsdetail::SwapDraw draw = lsdetail::DrawSwap(kRandomSwap, set, fastBest.codebook);
      const State p = RunTrial(plain, set, bp, draw, c.gla);
      const State f = RunTrial(fast, set, bf, draw, c.gla);
      ExpectSame(f, p);
      EXPECT_TRUE(KeptRecordsHold(fast, set));
      ExpectSame(RunTrial(other, set, bf, draw, c.gla), f);
      EXPECT_TRUE(KeptRecordsHold(other, set));
      if (bf.Error - f.error > 1.1920928955078125e-07) {
        lsdetail::AcceptTrial(plain, set, p.error, bp);
        lsdetail::AcceptTrial(fast, set, f.error, bf);
        ++accepted;
      }
    }
    EXPECT_GT(accepted, 0);
    if (c.clusters > 0) {
      EXPECT_GT(fast.Fast.PartitionsSkipped, fast.Fast.PartitionsLooked);
      EXPECT_GT(fast.Fast.PassesByPartition, 0);
    }
    EXPECT_EQ(bf.Error, AverageErrorForSolution(set, fastBest.codebook, fastBest.partitioning, 0));
    EXPECT_EQ(MapOf(fastBest.partitioning), MapOf(plainBest.partitioning));
    lsdetail::FreeTrial(plain);
    lsdetail::FreeTrial(fast);
    platform::SetWorkerThreads(1);
    lsdetail::FreeTrial(other);
    lsdetail::FreeBestSolution(bp);
    lsdetail::FreeBestSolution(bf);
    lsdetail::EndMoves();
    FreeCodebook(set);
  }
}

// A trial holds only what it changed.  One that may not enlarge its records (as on a worker)
// stops, marked overflowed, once it changes more training vectors than they hold, and leaves the
// best solution alone; the same trial run again with growth gives the plain trial's results,
// also after its records were made small again.  Accepted, its changes (partitions that lost and
// gained members, refilled ones) become the best solution's.
TEST_F(TrialInterfaceTest, TrialsThatChangeMoreThanTheirRecordsHoldAreRunAgain) {
  // 4000 vectors (records for 1024 changes) spread over a few wide clusters and 6 code vectors:
  // a swap moves most of the vectors of two partitions, and the GLA iterations move the rest.
  std::mt19937 engine(17);
  Vectors vectors(4000, std::vector<int32_t>(4));
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (auto& e : vectors[i]) e = static_cast<int32_t>(40 * (i % 5) + engine() % 60);
  }
  Codebook set;
  MakeTrainingSet(set, vectors);
  constexpr int32_t kSize = 6;
  SetLSParameters(0, kRandomSwap, 3, 1, kSize, kSize, 0);
  Solution plainBest(set, kSize, 2), fastBest(set, kSize, 2);
  lsdetail::BeginMoves(set, kSize);
  Trial plain, fast;
  lsdetail::CreateTrial(plain, TrialKind::kPlain, set, kSize);
  lsdetail::CreateTrial(fast, TrialKind::kFast, set, kSize);
  BestSolution bp{&plainBest.codebook, &plainBest.partitioning, nullptr, 0};
  BestSolution bf{&fastBest.codebook, &fastBest.partitioning, nullptr, 0};
  lsdetail::MeasureBest(plain, set, bp);
  lsdetail::MeasureBest(fast, set, bf);
  ASSERT_EQ(lsdetail::WorkerTrialRoom(set), 1024);
  initrandom(4);
  int overflowed = 0;
  int accepted = 0;
  for (int i = 0; i < 12; ++i) {
    const lsdetail::SwapDraw draw = lsdetail::DrawSwap(kRandomSwap, set, fastBest.codebook);
    lsdetail::ShrinkTrialRecords(fast, lsdetail::WorkerTrialRoom(set));
    lsdetail::GrowTrialRecords(fast, false);
    RunTrial(fast, set, bf, draw, 3);
    const bool overflow = lsdetail::TrialOverflowed(fast);
    overflowed += overflow;
    if (overflow) {
      EXPECT_LE(lsdetail::TrialChangeCount(fast, set), lsdetail::WorkerTrialRoom(set));
    }
    lsdetail::GrowTrialRecords(fast, true);
    const State p = RunTrial(plain, set, bp, draw, 3);
    const State f = RunTrial(fast, set, bf, draw, 3);
    EXPECT_FALSE(lsdetail::TrialOverflowed(fast));
    ExpectSame(f, p);
    EXPECT_TRUE(KeptRecordsHold(fast, set));
    if (bf.Error - f.error > 1.1920928955078125e-07) {
      lsdetail::AcceptTrial(plain, set, p.error, bp);
      lsdetail::AcceptTrial(fast, set, f.error, bf);
      ++accepted;
      EXPECT_EQ(MapOf(fastBest.partitioning), MapOf(plainBest.partitioning));
      EXPECT_TRUE(PartitioningIsConsistent(set, fastBest.partitioning));
      EXPECT_EQ(bf.Error,
                AverageErrorForSolution(set, fastBest.codebook, fastBest.partitioning, 0));
    }
  }
  EXPECT_GT(overflowed, 0);
  EXPECT_GT(accepted, 0);
  lsdetail::FreeTrial(plain);
  lsdetail::FreeTrial(fast);
  lsdetail::FreeBestSolution(bp);
  lsdetail::FreeBestSolution(bf);
  lsdetail::EndMoves();
  FreeCodebook(set);
}

}  // namespace
