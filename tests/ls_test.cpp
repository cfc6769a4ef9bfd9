#include "ls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "memctrl.h"
#include "memory_check.h"
#include "partition_check.h"
#include "platform.h"
#include "random.h"
#include "sortcb.h"

namespace {

using Vectors = std::vector<std::vector<int32_t>>;

// ---- Fixtures ----------------------------------------------------------------------------------

// A training set of the given vectors (width x 1) and frequencies (1 each when none are given).
void MakeSet(Codebook& set, const Vectors& vectors, const std::vector<int32_t>& freqs = {}) {
  // The first vector fixes the width for the whole set, so the list must not be empty and no later
  // vector may be shorter, or the memcpy below would read past its end.
  const int32_t width = static_cast<int32_t>(vectors[0].size());
  CreateNewTrainingSet(set, static_cast<int32_t>(vectors.size()), width, 1, 2, 0, 1000, 0, "");
  int32_t total = 0;
  for (std::size_t i = 0; i < vectors.size(); i++) {
    std::memcpy(set.Book[i].Vector, vectors[i].data(), sizeof(int32_t) * width);
    // A non-empty frequency list needs one entry per vector. Zero is allowed, and several tests
    // use it for entries that must never be drawn.
    set.Book[i].Freq = freqs.empty() ? 1 : freqs[i];
    total += set.Book[i].Freq;
  }
  // The total is stored by hand because the entries were filled directly. Frequency-weighted draws
  // depend on it: with frequencies 3 and 1 the draw runs over 1 to 4.
  set.TotalFreq = total;
  CalculateVectorMeans(set);
}

// Random vectors of the given dimension with elements 0 .. range - 1 and frequencies 1 to 3.
void MakeRandomSet(Codebook& set, int32_t count, int32_t dimension, uint32_t seed,
                   int32_t range = 1000) {
  // The standard fixes the output of mt19937, and the plain remainder is used instead of a library
  // distribution, so a seed gives the same set on every platform.
  std::mt19937 engine(seed);
  Vectors vectors(count, std::vector<int32_t>(dimension));
  std::vector<int32_t> freqs(count);
  for (int32_t i = 0; i < count; i++) {
    for (auto& e : vectors[i]) e = static_cast<int32_t>(engine() % range);
    // Each frequency is drawn right after its vector from the same engine, so a larger count with
    // the same seed extends the smaller set instead of changing it.
    freqs[i] = 1 + static_cast<int32_t>(engine() % 3);
  }
  MakeSet(set, vectors, freqs);
}

// Overwrites the codebook with the given vectors and sets its size to their number. Nothing is
// allocated here, so the codebook must have been created with at least that many entries of this
// dimension.
void SetCodeVectors(Codebook& codebook, const Vectors& vectors) {
  codebook.BookSize = static_cast<int32_t>(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); i++) {
    std::memcpy(codebook.Book[i].Vector, vectors[i].data(), sizeof(int32_t) * vectors[i].size());
    codebook.Book[i].Freq = 1;
  }
}

// Copies the code vectors out, so the result stays valid as a "before" picture while a move or a
// GLA iteration changes the codebook in place.
Vectors CodeVectors(const Codebook& codebook) {
  Vectors out;
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    out.emplace_back(codebook.Book[i].Vector, codebook.Book[i].Vector + dimension);
  }
  return out;
}

// Copies the map from training vector to code vector: element t is the index of the partition that
// vector t lies in.
std::vector<int32_t> MapOf(const Partitioning& p) {
  return std::vector<int32_t>(p.Map, p.Map + p.TrainingSetSize);
}

// Squared distance written out separately, so the partition check below does not lean on the
// routines under test. Differences are formed in 32 bits before widening, so two elements must lie
// less than 2^31 apart.
int64_t Distance(const int32_t* a, const int32_t* b, int32_t dimension) {
  int64_t sum = 0;
  for (int32_t k = 0; k < dimension; k++) sum += int64_t(a[k] - b[k]) * (a[k] - b[k]);
  return sum;
}

// Every training vector lies in the partition of a nearest code vector.
testing::AssertionResult EveryVectorAtANearestCode(const Codebook& set, const Codebook& codebook,
                                                   const Partitioning& p) {
  const int32_t dimension = CodebookDimension(set);
  for (int32_t t = 0; t < set.BookSize; t++) {
    const int64_t own = Distance(codebook.Book[p.Map[t]].Vector, set.Book[t].Vector, dimension);
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      // Strictly nearer is required for a failure, so a vector that is equally near to several
      // code vectors may lie in the partition of any of them.
      if (Distance(codebook.Book[j].Vector, set.Book[t].Vector, dimension) < own) {
        return testing::AssertionFailure() << "vector " << t << " is nearer to " << j;
      }
    }
  }
  return testing::AssertionSuccess();
}

// A codebook of `size` entries and its partitioning, released at the end.
struct Solution {
  // Creates both halves with the same size, since a partition index must always be a valid code
  // vector index. The contents are left for the test to fill in.
  Solution(const Codebook& set, int32_t size) {
    CreateNewCodebook(codebook, size, set);
    CreateNewPartitioning(partitioning, set, size);
  }
  ~Solution() {
    FreeCodebook(codebook);
    FreePartitioning(partitioning);
  }
  Codebook codebook;
  Partitioning partitioning;
};

// Seams: a fixed clock and process id; a keyboard that presses Esc at a chosen poll.
int64_t clockNow = 0;
// Time stands still unless a test changes clockNow. Elapsed times therefore print as 0:00:00, and
// a seed taken from the clock can be predicted.
int64_t FixedClock() {
  return clockNow;
}
int64_t FixedPid() {
  return 321;
}
// Polls are counted from 1, because the counter goes up before it is compared. The value -1 in the
// two variables below can never match and so switches the event off.
int pollCount = 0;
int escAtPoll = -1;
int interruptAtPoll = -1;
int ScriptedKeys() {
  ++pollCount;
  // The signal is raised inside the poll and its handler runs before raise returns, so the
  // interrupt arrives at an exactly known moment of the search.
  if (pollCount == interruptAtPoll) std::raise(SIGINT);
  // 27 is the character code of Esc; -1 reports that no key is waiting.
  return pollCount == escAtPoll ? 27 : -1;
}

// The seed that initrandom(0) takes from the seams.
int32_t SeamSeed() {
  // With the clock at 1000 and process id 321 this is 1000 ^ 1284 = 1772. Moving the clock on by
  // one second gives 1773, hence a different search.
  return static_cast<int32_t>(clockNow ^ (FixedPid() << 2));
}

class LocalSearchTest : public testutil::MemoryCheckedTest {
 protected:
  // Puts the scripted values back to their defaults before the hooks are installed, since they are
  // globals and an earlier test may have left them changed.
  void SetUp() override {
    MemoryCheckedTest::SetUp();
    clockNow = 1000;
    pollCount = 0;
    escAtPoll = -1;
    interruptAtPoll = -1;
    platform::SetWallClockForTesting(FixedClock);
    platform::SetProcessIdForTesting(FixedPid);
    platform::SetKeyPollForTesting(ScriptedKeys);
    // Arguments in order: quiet level, swap method, GLA iterations per trial, search iterations,
    // then the codebook size twice. Tests that need other values call this again.
    SetLSParameters(0, kRandomSwap, 2, 10, 8, 8, 0);
  }
  // The hooks are set through free functions and outlive the fixture object, so they are withdrawn
  // here, before the base class finishes, and no later test in the process runs on them.
  void TearDown() override {
    platform::SetWallClockForTesting(nullptr);
    platform::SetProcessIdForTesting(nullptr);
    platform::SetKeyPollForTesting(nullptr);
    MemoryCheckedTest::TearDown();
  }
};

// ---- Moves -------------------------------------------------------------------------------------

TEST_F(LocalSearchTest, DrawIsWeightedByFrequency) {
  // The frequencies add up to 4, so a draw of 1, 2 or 3 belongs to vector {0} and a draw of 4 to
  // vector {10}.
  Codebook set;
  MakeSet(set, {{0}, {10}}, {3, 1});
  Solution s(set, 1);
  // Each round draws r as the routine will draw it, then lets the routine draw from that position.
  std::set<int32_t> seen;
  initrandom(1234);
  for (int round = 0; round < 40; round++) {
    int32_t a = 0, b = 0;
    // The generator's position is saved before the look ahead and put back afterwards. Without the
    // restore the routine would draw the number after r and the expectation would not apply.
    getseeds2(&a, &b);
    const int32_t r = irand(1, 4);
    seen.insert(r);
    setrangen2(a, b);
    GenerateRandomCodebook(set, s.codebook);
    EXPECT_EQ(s.codebook.Book[0].Vector[0], r <= 3 ? 0 : 10) << "r = " << r;
    EXPECT_EQ(s.codebook.Book[0].Freq, 1);
  }
  // Makes sure that all four possible draws came up, so both vectors and the border between 3 and
  // 4 were really tested.
  EXPECT_EQ(seen.size(), 4u);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, TableDrawIsTheWalkDrawForDraw) {
  // The draw by bisection of the running sums must pick the entry the walk picks and consume the
  // very same random numbers, whatever the frequencies and however many draws are refused.
  Codebook spread;
  MakeRandomSet(spread, 500, 3, 61);
  Codebook gaps;  // zero frequencies first, between and last; equal vectors in several entries
  MakeSet(gaps, {{0, 0}, {1, 1}, {2, 2}, {1, 1}, {3, 3}, {4, 4}, {2, 2}, {5, 5}},
          {0, 4, 0, 0, 2, 1, 3, 0});
  Codebook groups;  // 100 entries, none of positive frequency from 25 to 94: whole groups of the
                    // table's sums add nothing, and the drawn entries lie in the first and last
  {
    std::vector<std::vector<int32_t>> vectors;
    std::vector<int32_t> freqs;
    for (int32_t i = 0; i < 100; ++i) {
      vectors.push_back({i, i % 7});
      freqs.push_back(i >= 25 && i < 95 ? 0 : 1 + i % 3);
    }
    MakeSet(groups, vectors, freqs);
  }
  Codebook heavy;  // almost every draw falls on the first entry, which is in the codebook
  MakeSet(heavy, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {3000000, 1000, 1000, 1000});
  const struct {
    const char* name;
    const Codebook& set;
    std::vector<int32_t> codeEntries;  // the training entries copied into the codebook
  } cases[] = {
      {"spread, empty codebook", spread, {}},
      {"spread, 60 code vectors", spread,
       [] {
         std::vector<int32_t> entries;
         for (int32_t j = 0; j < 60; ++j) entries.push_back(j * 8);
         return entries;
       }()},
      {"gaps", gaps, {1, 2}},
      {"gaps, all but one", gaps, {1, 2, 4}},
      {"empty groups", groups, {0, 24, 95}},
      {"heavy", heavy, {0}},
      {"heavy, all but one", heavy, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Solution s(c.set, static_cast<int32_t>(c.codeEntries.size()) + 1);
    for (std::size_t j = 0; j < c.codeEntries.size(); ++j) {
      CopyVector(c.set.Book[c.codeEntries[j]].Vector, s.codebook.Book[j].Vector,
                 CodebookDimension(c.set));
    }
    const int32_t count = static_cast<int32_t>(c.codeEntries.size());
    DrawTable table;
    CreateDrawTable(table, c.set);
    for (int32_t seed = 1; seed <= 200; ++seed) {
      initrandom(seed);
      const int32_t walked = DrawTrainingVectorByWalk(c.set, s.codebook, count);
      int32_t a = 0, b = 0;
      getseeds2(&a, &b);
      initrandom(seed);
      ASSERT_EQ(DrawTrainingVector(table, c.set, s.codebook, count), walked) << seed;
      int32_t a2 = 0, b2 = 0;
      getseeds2(&a2, &b2);
      ASSERT_EQ(std::make_pair(a2, b2), std::make_pair(a, b)) << seed;
    }
    FreeDrawTable(table);
  }
  FreeCodebook(heavy);
  FreeCodebook(groups);
  FreeCodebook(gaps);
  FreeCodebook(spread);
}

TEST_F(LocalSearchTest, RandomCodebookHoldsDistinctTrainingVectors) {
  // Five distinct vectors, each repeated: a codebook of five must take every one exactly once.
  Vectors vectors;
  // Twenty entries hold five different vectors. A draw that told entries apart by index instead of
  // by content could put the same vector into the codebook twice.
  for (int copy = 0; copy < 4; copy++) {
    for (int32_t v = 0; v < 5; v++) vectors.push_back({v * 7, 100 - v});
  }
  Codebook set;
  MakeSet(set, vectors);
  Solution s(set, 5);
  initrandom(17);
  GenerateRandomCodebook(set, s.codebook);
  const Vectors drawn = CodeVectors(s.codebook);
  // The set drops duplicates, so five remaining vectors out of five drawn mean that no vector was
  // taken twice.
  EXPECT_EQ(std::set<std::vector<int32_t>>(drawn.begin(), drawn.end()).size(), 5u);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, DistinctVectorsCountedOnceAndListedByIncreasingVector) {
  // Duplicates, an entry of frequency 0 whose vector occurs nowhere else ({1, 1}) and one whose
  // vector occurs with a positive frequency too ({9, 0}): three distinct vectors count.
  Codebook set;
  MakeSet(set, {{9, 0}, {5, 5}, {1, 1}, {9, 0}, {0, 7}, {5, 5}}, {0, 2, 0, 1, 3, 1});
  EXPECT_EQ(CountDistinctVectors(set), 3);
  const Vectors increasing = {{0, 7}, {5, 5}, {9, 0}};
  // Capacities of none, below, equal to and above the count of 3. The return value must be the
  // full count each time, however few indices fit.
  for (int32_t capacity : {0, 1, 3, 5}) {
    SCOPED_TRACE(capacity);
    // -1 is no valid index, so an element that still holds it was not written.
    std::vector<int32_t> listed(5, -1);
    EXPECT_EQ(ListDistinctVectors(set, listed.data(), capacity), 3);
    for (int32_t k = 0; k < 5; k++) {
      if (k >= std::min(capacity, 3)) {
        EXPECT_EQ(listed[k], -1);  // nothing written beyond the capacity or the count
        continue;
      }
      ASSERT_GE(listed[k], 0);
      // Vector {9, 0} occurs in entry 0 with frequency 0 and in entry 3 with frequency 1; the list
      // has to name entry 3.
      EXPECT_GT(set.Book[listed[k]].Freq, 0);
      EXPECT_EQ(std::vector<int32_t>(set.Book[listed[k]].Vector, set.Book[listed[k]].Vector + 2),
                increasing[k]);
    }
  }
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, SwapBringsInAVectorNewToTheCodebookAndRepairsThePartition) {
  // Three distinct vectors, two code vectors: the only candidate is (100, 0), whichever code
  // vector is replaced (never the replaced vector itself); the repaired partition is again a
  // nearest-code partition.
  Codebook set;
  MakeSet(set, {{0, 0}, {50, 50}, {0, 0}, {100, 0}, {50, 50}, {100, 0}}, {1, 2, 3, 1, 2, 3});
  std::set<int32_t> replaced;
  for (bool tabu : {false, true}) {
    for (int32_t seed = 1; seed <= 8; seed++) {
      Solution s(set, 2);
      SetCodeVectors(s.codebook, {{0, 0}, {50, 50}});
      GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
      lsdetail::SearchMoves moves;
      lsdetail::BeginMoves(moves, set, 2, 0);
      initrandom(seed * 100003);
      if (tabu) {
        lsdetail::MakeTabuSwap(moves, set, s.codebook, s.partitioning);
      } else {
        lsdetail::MakeRandomSwap(moves, set, s.codebook, s.partitioning);
      }
      lsdetail::EndMoves(moves);
      const Vectors after = CodeVectors(s.codebook);
      const int32_t a = after[0] == std::vector<int32_t>{100, 0} ? 0 : 1;
      replaced.insert(a);
      EXPECT_EQ(after[a], (std::vector<int32_t>{100, 0}));
      EXPECT_EQ(after[1 - a], (a == 0 ? std::vector<int32_t>{50, 50} : std::vector<int32_t>{0, 0}));
      EXPECT_EQ(s.codebook.Book[a].Freq, 1);
      EXPECT_TRUE(PartitioningIsConsistent(set, s.partitioning));
      EXPECT_TRUE(EveryVectorAtANearestCode(set, s.codebook, s.partitioning));
    }
  }
  EXPECT_EQ(replaced.size(), 2u);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, SwapWithoutCandidateChangesNothingAndDrawsNothing) {
  Codebook set;
  MakeSet(set, {{3}, {8}, {3}, {8}}, {1, 2, 0, 5});
  Solution s(set, 2);
  SetCodeVectors(s.codebook, {{8}, {3}});
  GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
  const std::vector<int32_t> map = MapOf(s.partitioning);
  lsdetail::SearchMoves moves;
  lsdetail::BeginMoves(moves, set, 2, 0);
  initrandom(5);
  int32_t a, b;
  getseeds2(&a, &b);
  lsdetail::MakeRandomSwap(moves, set, s.codebook, s.partitioning);
  lsdetail::MakeTabuSwap(moves, set, s.codebook, s.partitioning);
  int32_t a2, b2;
  getseeds2(&a2, &b2);
  EXPECT_EQ(a2, a);
  EXPECT_EQ(b2, b);
  EXPECT_EQ(lsdetail::Tabupointer, 0);
  lsdetail::EndMoves(moves);
  EXPECT_EQ(CodeVectors(s.codebook), (Vectors{{8}, {3}}));
  EXPECT_EQ(MapOf(s.partitioning), map);
  FreeCodebook(set);
}

// The index most recently stored in the tabu ring.
int32_t NewestTabuEntry() {
  // Tabupointer is the slot to be written next, so the newest entry lies one slot before it.
  // Adding 9 modulo 10 steps back without going negative: pointer 3 gives slot 2 and pointer 0
  // gives slot 9.
  return lsdetail::Tabulist[(lsdetail::Tabupointer + 9) % 10];
}

TEST_F(LocalSearchTest, TabuRingWithElevenCodeVectors) {
  Codebook set;
  MakeRandomSet(set, 60, 3, 11);
  Solution s(set, 11);
  initrandom(99);
  GenerateRandomCodebook(set, s.codebook);
  GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
  lsdetail::SearchMoves moves;
  lsdetail::BeginMoves(moves, set, 11, 0);
  std::set<int32_t> firstTen;
  for (int swap = 0; swap < 10; swap++) {
    lsdetail::MakeTabuSwap(moves, set, s.codebook, s.partitioning);
    firstTen.insert(NewestTabuEntry());
  }
  EXPECT_EQ(firstTen, (std::set<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  lsdetail::MakeTabuSwap(moves, set, s.codebook, s.partitioning);
  EXPECT_EQ(NewestTabuEntry(), 0);
  EXPECT_TRUE(PartitioningIsConsistent(set, s.partitioning));
  lsdetail::EndMoves(moves);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, TabuSwapWithFewCodeVectorsKeepsOneIndexFree) {
  Codebook set;
  MakeRandomSet(set, 40, 2, 12);
  for (int32_t size : {1, 2, 3, 10}) {
    Solution s(set, size);
    initrandom(size);
    GenerateRandomCodebook(set, s.codebook);
    GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
    lsdetail::SearchMoves moves;
    lsdetail::BeginMoves(moves, set, size, 0);
    std::vector<int32_t> history(10, 0);  // the ring starts with ten zeros
    for (int swap = 0; swap < 30; swap++) {
      lsdetail::MakeTabuSwap(moves, set, s.codebook, s.partitioning);
      const int32_t chosen = NewestTabuEntry();
      // Never one of the newest size - 1 indices before this swap.
      for (int32_t k = 0; k < size - 1; k++) {
        EXPECT_NE(chosen, history[history.size() - 1 - k]) << "size " << size;
      }
      history.push_back(chosen);
    }
    lsdetail::EndMoves(moves);
  }
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, TabuTraceListsTheRingFromTheOldestEntry) {
  Codebook set;
  MakeRandomSet(set, 40, 2, 13);
  Solution s(set, 12);
  initrandom(4);
  GenerateRandomCodebook(set, s.codebook);
  GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
  // A position of the generator at which the next index drawn from 0 .. 11 is 7.
  int32_t a = 0, b = 0;
  for (int32_t seed = 1;; seed++) {
    initrandom(seed);
    getseeds2(&a, &b);
    if (irand(0, 11) == 7) break;
  }
  SetLSParameters(0, kTabuSwap, 2, 10, 12, 12, 0);
  lsdetail::SearchMoves moves;
  lsdetail::BeginMoves(moves, set, 12, 5);
  setrangen2(a, b);
  testing::internal::CaptureStdout();
  lsdetail::MakeTabuSwap(moves, set, s.codebook, s.partitioning);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Tabulist:   0   0   0   0   0   0   0   0   0   7 \n");
  lsdetail::EndMoves(moves);
  FreeCodebook(set);
}

// ---- Fast GLA iteration
// --------------------------------------------------------------------------

// Plain GLA: centroids and refill, then a full nearest-code search for every training vector.
int ReferenceGLA(const Codebook& set, Codebook& codebook, Partitioning& p, int limit) {
  int iterations = 0;
  for (int it = 1; it <= limit; it++) {
    iterations = it;
    // A copy from before the centroids are computed; comparing with it at the end of the iteration
    // tells whether anything moved.
    const Vectors before = CodeVectors(codebook);
    GenerateOptimalCodebook(set, codebook, p);
    FillEmptyPartitions(set, codebook, p);
    for (int32_t t = 0; t < set.BookSize; t++) {
      int64_t d = 0;
      // A full scan can settle a tie for a lower index, while the fast iteration keeps the current
      // code vector. The two can be expected to agree just where no distances tie.
      const int32_t best = FindNearestVector(set.Book[t], codebook, &d, p.Map[t], 0);
      if (best != p.Map[t]) ChangePartition(set, p, best, t);
    }
    // The iteration that finds nothing moved is counted too, as it has to be done to learn that
    // the codebook is stable.
    if (CodeVectors(codebook) == before) break;
  }
  return iterations;
}

int CountOccurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  // The search goes on one character after each match, so overlapping matches would count as well.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

TEST_F(LocalSearchTest, FastGLAMatchesThePlainGLA) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Codebook set;
    MakeRandomSet(set, 400, 4, seed, 1 << 20);  // wide range: no distance ties
    for (int limit : {1, 2, 5, 100}) {
      Solution fast(set, 16), plain(set, 16), previous(set, 16);
      initrandom(static_cast<int32_t>(seed));
      GenerateRandomCodebook(set, fast.codebook);
      GenerateOptimalPartitioningGeneral(set, fast.codebook, fast.partitioning, 0);
      CopyCodebook(fast.codebook, plain.codebook);
      CopyPartitioning(fast.partitioning, plain.partitioning);
      std::vector<int32_t> changed(16), changedList(16);
      testing::internal::CaptureStdout();
      lsdetail::IterateByGLA(set, previous.codebook, fast.codebook, fast.partitioning,
                             changed.data(), changedList.data(), limit, clockNow, 5);
      const std::string lines = testing::internal::GetCapturedStdout();
      const int iterations = ReferenceGLA(set, plain.codebook, plain.partitioning, limit);
      EXPECT_EQ(CodeVectors(fast.codebook), CodeVectors(plain.codebook)) << seed << "/" << limit;
      EXPECT_EQ(MapOf(fast.partitioning), MapOf(plain.partitioning)) << seed << "/" << limit;
      EXPECT_TRUE(PartitioningIsConsistent(set, fast.partitioning));
      EXPECT_EQ(CountOccurrences(lines, "GLA("), iterations);
      EXPECT_EQ(CountOccurrences(lines, "GLA(" + std::to_string(iterations) + "):    0:00:00\n"),
                1);
    }
    FreeCodebook(set);
  }
}

TEST_F(LocalSearchTest, FastGLAStopsAtTheLimitOrWhenNothingMoves) {
  Codebook set;
  MakeRandomSet(set, 200, 3, 21);
  Solution s(set, 6), previous(set, 6);
  initrandom(8);
  GenerateRandomCodebook(set, s.codebook);
  GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
  std::vector<int32_t> changed(6), changedList(6);
  auto run = [&](int limit) {
    testing::internal::CaptureStdout();
    lsdetail::IterateByGLA(set, previous.codebook, s.codebook, s.partitioning, changed.data(),
                           changedList.data(), limit, clockNow, 5);
    return testing::internal::GetCapturedStdout();
  };
  // Limit 0: nothing happens at all.
  const Vectors start = CodeVectors(s.codebook);
  const std::vector<int32_t> map = MapOf(s.partitioning);
  EXPECT_EQ(run(0), "");
  EXPECT_EQ(CodeVectors(s.codebook), start);
  EXPECT_EQ(MapOf(s.partitioning), map);
  // Code vectors still moving: exactly two iterations.
  EXPECT_EQ(run(2), "GLA(1):    0:00:00\nGLA(2):    0:00:00\n");
  // Run to convergence; after that a call ends after its first iteration.
  run(1000);
  EXPECT_EQ(run(5), "GLA(1):    0:00:00\n");
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, FastGLAKeepsTheCurrentCodeVectorOnATie) {
  // Code vector 1 (0, partition {-2, 2}) stays where it is; code vector 0 moves from 10 to 4, the
  // centroid of {3, 5}.  Vector 2 is then as near to the moved code vector 0 as to its own code
  // vector 1, and stays in partition 1 although index 0 is lower.
  Codebook set;
  MakeSet(set, {{-2}, {2}, {3}, {5}});
  Solution s(set, 2), previous(set, 2);
  SetCodeVectors(s.codebook, {{10}, {0}});
  ChangePartition(set, s.partitioning, 1, 0);
  ChangePartition(set, s.partitioning, 1, 1);
  std::vector<int32_t> changed(2), changedList(2);
  lsdetail::IterateByGLA(set, previous.codebook, s.codebook, s.partitioning, changed.data(),
                         changedList.data(), 1, clockNow, 0);
  EXPECT_EQ(CodeVectors(s.codebook), (Vectors{{4}, {0}}));
  EXPECT_EQ(changed, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(changedList[0], 0);
  EXPECT_EQ(MapOf(s.partitioning), (std::vector<int32_t>{1, 1, 0, 0}));
  FreeCodebook(set);
}

// ---- Console lines
// -------------------------------------------------------------------------------

TEST_F(LocalSearchTest, ElapsedTimeText) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "  0:00:00\n"}, Case{3725, "  1:02:05\n"}, Case{59 * 60 + 59, "  0:59:59\n"},
        Case{90000, "  25:00:00\n"}, Case{1000 * 3600 + 61, "  1000:01:01\n"}}) {
    clockNow = 5000 + c.seconds;
    testing::internal::CaptureStdout();
    lsdetail::PrintElapsedTime(1, 5000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
  }
  testing::internal::CaptureStdout();
  lsdetail::PrintElapsedTime(0, 5000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Holds copies of all that a search leaves behind, because the solution it worked on is released
// before Search returns.
struct SearchResult {
  int status = 0;
  double best = 0;
  std::string out;
  std::string err;
  Vectors codebook;
  std::vector<int32_t> map;
  std::string method;
};

// Runs one search with its own solution and checks on every call that the partition is consistent
// and the reported error belongs to the returned codebook, so the callers need not.
SearchResult Search(const Codebook& set, int32_t size, int quiet, int swap, int gla,
                    int iterations) {
  SetLSParameters(quiet, swap, gla, iterations, size, size, 0);
  Solution s(set, size);
  SearchResult r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The 0 makes the search draw its own random codebook. Tests that pass 1 have it refine the
  // codebook and partition they prepared.
  r.status = IterateByLocalSearch(set, s.codebook, s.partitioning, 0, &r.best);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.codebook = CodeVectors(s.codebook);
  r.map = MapOf(s.partitioning);
  r.method = s.codebook.GenerationMethod;
  EXPECT_TRUE(PartitioningIsConsistent(set, s.partitioning));
  EXPECT_DOUBLE_EQ(r.best, AverageErrorForSolution(set, s.codebook, s.partitioning, 0));
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  // getline drops the line ends and the loop puts them back. If the text does not end in one, the
  // last line must lose it again: "a\nb" gives "a\n" and "b".
  if (!text.empty() && text.back() != '\n') lines.back().pop_back();
  return lines;
}

// Passes all four values whatever the format uses, since printf ignores surplus arguments. A
// format must therefore take them in the order iteration, first error, second error, mark.
std::string Format(const char* format, int i, double b, double c = 0, char m = ' ') {
  char buffer[200];
  std::snprintf(buffer, sizeof buffer, format, i, b, c, m);
  return buffer;
}

// An error of 6/9 gives "   0.6667  ". Without the time the line has no line end, as at quiet
// level 0.
std::string FormatFinal(double b, bool withTime) {
  char buffer[100];
  std::snprintf(buffer, sizeof buffer, "%9.4f  %s", b, withTime ? "  0:00:00\n" : "");
  return buffer;
}

TEST_F(LocalSearchTest, ProgressLinesOfEveryQuietLevel) {
  Codebook set;
  MakeRandomSet(set, 300, 4, 31);
  for (int quiet = 0; quiet <= 5; quiet++) {
    const SearchResult r = Search(set, 12, quiet, kTabuSwap, 2, 6);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string final = FormatFinal(r.best, quiet > 0);
    EXPECT_EQ(lines.back(), final) << "quiet " << quiet;
    int progress = 0;
    // The last line holds the final error and was checked above, so the loop stops one short of
    // it.
    for (std::size_t n = 0; n + 1 < lines.size(); n++) {
      const std::string& line = lines[n];
      int i = -1, glaIteration = 0;
      double b = 0, c = 0;
      char m = '?';
      // The trace lines of level 5 are recognised by their prefix before the numeric patterns are
      // tried; whatever matches no pattern of its level is reported as a failure.
      if (quiet == 5 && line.rfind("Tabulist: ", 0) == 0) {
        EXPECT_EQ(line.size(), std::string("Tabulist: ").size() + 10 * 4 + 1);
      } else if (quiet == 5 && line.rfind("Swap: ", 0) == 0) {
        EXPECT_EQ(line, "Swap:   0:00:00\n");
      } else if (quiet == 5 && std::sscanf(line.c_str(), "GLA(%d):", &glaIteration) == 1) {
        EXPECT_EQ(line, "GLA(" + std::to_string(glaIteration) + "):    0:00:00\n");
      } else if (quiet >= 4 &&
                 std::sscanf(line.c_str(), "%d: best=%lf curr=%lf (%c)", &i, &b, &c, &m) == 4) {
        // The values are parsed and printed again in the expected format. Comparing the whole line
        // this way checks spacing, digits and order without knowing the errors beforehand.
        EXPECT_EQ(line, Format("%3i: best=%9.4f  curr=%9.4f  (%c)  0:00:00\n", i, b, c, m));
        // Numbers must start at 0 and rise by one, so a missing or repeated line shows up here.
        EXPECT_EQ(i, progress++);
      } else if ((quiet == 2 || quiet == 3) && std::sscanf(line.c_str(), "%d: %lf", &i, &b) == 2) {
        EXPECT_EQ(line, Format(quiet == 2 ? "%3i: %9.4f \n" : "%3i: %9.4f    0:00:00\n", i, b));
        EXPECT_EQ(i, progress++);
      } else {
        ADD_FAILURE() << "quiet " << quiet << ": unexpected line '" << line << "'";
      }
    }
    // Seven lines are the starting solution as iteration 0 plus the six iterations; below level 2
    // there is just the final line.
    EXPECT_EQ(progress, quiet >= 2 ? 7 : 0) << "quiet " << quiet;
    if (quiet == 5) {
      EXPECT_EQ(CountOccurrences(r.out, "Tabulist: "), 6);
      EXPECT_EQ(CountOccurrences(r.out, "Swap: "), 6);
    }
  }
  FreeCodebook(set);
}

// Progress lines of a quiet-level-4 search: iteration, best, current and mark.
struct Progress {
  int i;
  double best, curr;
  char mark;
};
// Lines that do not fit the pattern, such as the final one, are skipped. The errors come back
// rounded to the four decimals printed.
std::vector<Progress> ParseProgress(const std::string& out) {
  std::vector<Progress> result;
  for (const std::string& line : Lines(out)) {
    Progress p{};
    if (std::sscanf(line.c_str(), "%d: best=%lf curr=%lf (%c)", &p.i, &p.best, &p.curr, &p.mark) ==
        4) {
      result.push_back(p);
    }
  }
  return result;
}

TEST_F(LocalSearchTest, WholeSearchImprovesMonotonicallyAndIsReproducible) {
  Codebook set;
  MakeRandomSet(set, 500, 4, 41, 256);
  const SearchResult r = Search(set, 16, 4, kRandomSwap, 2, 40);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.method, "Random+LS Version 0.07");
  const std::vector<Progress> lines = ParseProgress(r.out);
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0].mark, '-');
  EXPECT_EQ(lines[0].best, lines[0].curr);
  int accepted = 0;
  for (std::size_t n = 1; n < lines.size(); n++) {
    EXPECT_LE(lines[n].best, lines[n - 1].best) << n;
    if (lines[n].mark == '+') {
      accepted++;
      EXPECT_EQ(lines[n].best, lines[n].curr) << n;
    } else {
      EXPECT_EQ(lines[n].mark, '-');
      EXPECT_EQ(lines[n].best, lines[n - 1].best) << n;
      // Equality is allowed: a trial can be just as good as the best solution, or differ from it
      // by less than the printed decimals show.
      EXPECT_GE(lines[n].curr, lines[n].best) << n;
    }
  }
  EXPECT_GT(accepted, 0);
  // Guards against a search that accepts trials but ends no better than its random start.
  EXPECT_LT(r.best, lines[0].best);
  EXPECT_EQ(Lines(r.out).back(), FormatFinal(r.best, true));

  // The same seed gives the same search; another seed another one.
  const SearchResult again = Search(set, 16, 4, kRandomSwap, 2, 40);
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(again.codebook, r.codebook);
  EXPECT_EQ(again.map, r.map);
  // The seed is taken from the clock, so one second is enough to change all the draws.
  clockNow += 1;
  EXPECT_NE(Search(set, 16, 4, kRandomSwap, 2, 40).out, r.out);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, AllocatesOnlyOncePerSearch) {
  // Unnamed vectors and no partition left empty: the iterations themselves allocate nothing, so
  // a long search makes exactly as many allocations as a short one.
  Codebook set;
  MakeRandomSet(set, 300, 4, 45, 256);
  auto allocations = [&](int iterations) {
    // The difference of two readings leaves out what the training set and earlier searches
    // allocated.
    const uint64_t before = GetMemoryCounters().nallocated;
    Search(set, 8, 0, kTabuSwap, 3, iterations);
    return GetMemoryCounters().nallocated - before;
  };
  EXPECT_EQ(allocations(40), allocations(1));
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, ZeroIterationsReturnTheRandomCodebookUnrefined) {
  Codebook set;
  MakeRandomSet(set, 200, 3, 51);
  const SearchResult r = Search(set, 10, 2, kRandomSwap, 2, 0);
  Solution expected(set, 10);
  // Repeats by hand what the search does at its start: the same seed, one random codebook and its
  // nearest-code partition.
  initrandom(SeamSeed());
  GenerateRandomCodebook(set, expected.codebook);
  GenerateOptimalPartitioningGeneral(set, expected.codebook, expected.partitioning, 0);
  EXPECT_EQ(r.codebook, CodeVectors(expected.codebook));
  EXPECT_EQ(r.map, MapOf(expected.partitioning));
  char first[100];
  // Level 2 prints iteration 0 without a time, and the final line follows with one.
  std::snprintf(first, sizeof first, "  0: %9.4f \n", r.best);
  EXPECT_EQ(r.out, first + FormatFinal(r.best, true));
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, EqualTrialIsRejectedAndMethodTwoMakesNoSwap) {
  Codebook set;
  MakeRandomSet(set, 200, 3, 61);
  // No swap and no GLA: every trial is the best solution itself, equal and therefore rejected.
  const SearchResult none = Search(set, 8, 4, kNoSwap, 0, 3);
  for (const Progress& p : ParseProgress(none.out)) {
    EXPECT_EQ(p.mark, '-');
    // Both values come from the same solution, so they must agree exactly.
    EXPECT_EQ(p.curr, p.best);
  }
  // Method 2 behaves as method 0, also with GLA refinement.
  EXPECT_EQ(Search(set, 8, 4, kDeterministicSwap, 2, 5).out, Search(set, 8, 4, kNoSwap, 2, 5).out);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, AcceptanceMarginIsStrictAndAbsolute) {
  // Two one-element vectors 0 and 1 with frequencies a and b, a + b = 2^24, and one code vector
  // starting at 0.  One GLA iteration moves it to 1 and lowers the error from b / 2^24 to
  // a / 2^24, exactly (b - a) / 2^24: by exactly the margin 2^-23 for b - a = 2 (rejected), by
  // twice the margin for b - a = 4 (accepted).
  struct Case {
    int32_t b;
    char mark;
  };
  // With b = 2^23 + 1, a is 2^23 - 1 and b - a = 2; one more in b makes the difference 4. In both
  // cases the mean b / 2^24 lies just above one half and rounds to 1.
  for (const Case& c : {Case{(1 << 23) + 1, '-'}, Case{(1 << 23) + 2, '+'}}) {
    Codebook set;
    MakeSet(set, {{0}, {1}}, {(1 << 24) - c.b, c.b});
    SetLSParameters(4, kNoSwap, 1, 1, 1, 1, 0);
    Solution s(set, 1);
    SetCodeVectors(s.codebook, {{0}});
    GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
    double best = 0;
    testing::internal::CaptureStdout();
    // The 1 makes the search start from the code vector 0 set above; a random start could already
    // be at 1 and leave nothing to gain.
    IterateByLocalSearch(set, s.codebook, s.partitioning, 1, &best);
    const std::vector<Progress> lines = ParseProgress(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].mark, c.mark);
    // Dividing by a power of two is exact in a double here, so the errors can be compared for
    // equality.
    const double start = c.b / double(1 << 24);
    const double moved = ((1 << 24) - c.b) / double(1 << 24);
    EXPECT_EQ(best, c.mark == '+' ? moved : start);
    EXPECT_EQ(s.codebook.Book[0].Vector[0], c.mark == '+' ? 1 : 0);
    FreeCodebook(set);
  }
}

TEST_F(LocalSearchTest, EscStopsAfterTheIterationInProgress) {
  Codebook set;
  MakeRandomSet(set, 300, 3, 71, 256);
  // The search polls once per iteration, so the key arrives in iteration 3, which is still
  // finished and printed.
  escAtPoll = 3;
  const SearchResult stopped = Search(set, 12, 4, kRandomSwap, 2, 10);
  EXPECT_EQ(stopped.status, -2);
  const std::vector<Progress> lines = ParseProgress(stopped.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back().i, 3);
  EXPECT_EQ(Lines(stopped.out).back(), FormatFinal(stopped.best, true));
  // The result is the best of iterations 0 to 3, as a search of three iterations finds it.
  escAtPoll = -1;
  // A fresh search from the same clock draws the same numbers. The poll counter is not reset, but
  // with -1 no poll can match.
  const SearchResult three = Search(set, 12, 4, kRandomSwap, 2, 3);
  EXPECT_EQ(three.status, 0);
  EXPECT_EQ(stopped.codebook, three.codebook);
  EXPECT_EQ(stopped.map, three.map);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, InterruptIsTakenAsAnExitRequest) {
  Codebook set;
  MakeRandomSet(set, 200, 3, 81);
  interruptAtPoll = 2;  // Ctrl-C arrives during iteration 2's poll, seen at iteration 3's
  const SearchResult r = Search(set, 8, 4, kRandomSwap, 2, 10);
  // The same status as for Esc: a caller cannot tell the two ways of stopping apart by it.
  EXPECT_EQ(r.status, -2);
  EXPECT_EQ(ParseProgress(r.out).back().i, 3);
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, FindsAKnownOptimum) {
  // Three tight groups in one dimension; the optimum puts one code vector at each group's mean.
  Codebook set;
  MakeSet(set, {{0}, {1}, {2}, {100}, {101}, {102}, {200}, {201}, {202}},
          {1, 1, 1, 1, 1, 1, 1, 1, 1});
  const SearchResult r = Search(set, 3, 0, kRandomSwap, 2, 30);
  Vectors found = r.codebook;
  // Which code vector ends up in which group depends on the draws, so the order is removed before
  // comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Vectors{{1}, {101}, {201}}));
  // Each group adds 1 + 0 + 1 = 2 to the sum of squares, 6 in all, over nine one-element vectors.
  EXPECT_DOUBLE_EQ(r.best, 6.0 / 9.0);
  EXPECT_EQ(r.out, FormatFinal(6.0 / 9.0, false));
  FreeCodebook(set);
}

TEST_F(LocalSearchTest, InputCodebookIsRefinedAndMarked) {
  // A training set smaller than the codebook is reported and the search goes on.
  Codebook set;
  MakeSet(set, {{0}, {4}, {10}});
  SetLSParameters(2, kRandomSwap, 2, 3, 4, 4, 0);
  Solution s(set, 4);
  // The first three code vectors match the training vectors exactly, so the error is 0 from the
  // start. Vector 11 is nearest to none of them (10 has its own), which leaves a partition empty.
  SetCodeVectors(s.codebook, {{0}, {4}, {10}, {11}});
  AddString(s.codebook.GenerationMethod, "given", kTextFieldSize);
  GenerateOptimalPartitioningGeneral(set, s.codebook, s.partitioning, 0);
  // An error cannot be negative, so reading 0 afterwards shows that the search stored its result.
  double best = -1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(IterateByLocalSearch(set, s.codebook, s.partitioning, 1, &best), 0);
  // The progress text is not examined, but the capture has to be ended before another can start.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "LS: Training set size (3) < requested codebook size (4).\n");
  EXPECT_EQ(std::string(s.codebook.GenerationMethod), "given+LS Version 0.07");
  EXPECT_EQ(best, 0.0);
  EXPECT_TRUE(EveryVectorAtANearestCode(set, s.codebook, s.partitioning));
  FreeCodebook(set);
}

// Runs without the fixture and its scripted hooks. The statement is executed in a child process
// that the signal is expected to kill; reaching exit(0) would mean the search's own handler was
// still in place and fails the test.
TEST(LocalSearchDeathTest, InterruptWatchEndsWithTheSearch) {
  // After the search the default action of Ctrl-C is back.
  EXPECT_EXIT(
      {
        Codebook set;
        MakeRandomSet(set, 50, 2, 91);
        SetLSParameters(0, kRandomSwap, 2, 2, 4, 4, 0);
        Solution s(set, 4);
        double best = 0;
        IterateByLocalSearch(set, s.codebook, s.partitioning, 0, &best);
        std::raise(SIGINT);
        std::exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
