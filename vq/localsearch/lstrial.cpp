// The fast form of a trial: the swap's local repair and the GLA iterations of the search, with the
// same results as the plain routines but with far less work.
//
// What makes it fast:
// - Every training vector's squared distance to its code vector is kept, so a vector whose code
//   vector did not move is not measured again, and the trial's error is a running sum of the kept
//   distances (exact, in 128-bit integers).
// - Squared distances between code vectors rule candidates out exactly, in integers: when
//   4 |x - c|^2 <= |c - j|^2, then |x - j| >= |c - j| - |x - c| >= |x - c|, so code vector j
//   cannot be strictly nearer to x than c is.  With a quarter of |c - j|^2, rounded down, kept as
//   q(c, j), the test is |x - c|^2 <= q(c, j).  Each partition keeps a radius, a bound on its
//   members' distances, so a whole partition is passed over when its radius is within q.
// - Element sums rule out candidates whose sum is too far from the vector's (see SumOrder).
// - A trial works on its own partitioning, which equals the best one between trials: the moves and
//   the distance changes of a trial are logged, so a rejected trial is undone and an accepted one
//   is replayed on the best partitioning, instead of copying whole partitionings.
//
// Every search keeps the tie rules of the plain one: a search over all code vectors from start c
// prefers c, then the lowest index; the search among the changed code vectors prefers the current
// code vector, then the first changed one in index order.  A candidate is left out only when it
// provably cannot win, so the chosen code vector, and with it every later step, is the same.  The
// order in which vectors are examined within one partition step does not matter: the code vectors
// stay fixed during the step, so every vector's choice is independent of the others'.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "distkernel.h"
#include "interfc.h"
#include "ls.h"
#include "memctrl.h"

namespace lsdetail {
namespace {

bool PlainTrials = false;

// The pair tables hold at most this many entries each; a GLA iteration with more changed code
// vectors than fit searches by the sums alone.
constexpr int64_t kPairLimit = int64_t{1} << 20;

int64_t Distance(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound) {
  return distkernel::SquaredDistanceFast(a, b, dimension, bound);
}

// The search's kernel: on data narrow enough the exact full sum in 32-bit lanes, which beats the
// stopping kernel on the near candidates that the lists leave.
int64_t Distance(const FastTrial& f, const int32_t* a, const int32_t* b, int32_t dimension,
                 int64_t bound) {
  return f.Narrow ? distkernel::SquaredDistanceNarrow(a, b, dimension)
                  : distkernel::SquaredDistanceFast(a, b, dimension, bound);
}

// True when the sums show that |x - c|^2 > bound (see SumOrder).
bool SumsExclude(int64_t sx, int64_t sc, int32_t dimension, int64_t bound) {
  const __int128 e = static_cast<__int128>(sx) - sc;
  return e * e > static_cast<__int128>(dimension) * bound;
}

// Sets the kept distance of vector t, with the running error and the log.
void SetDistance(FastTrial& f, int32_t t, int64_t d) {
  const int64_t old = f.Distance[t];
  if (old == d) return;
  f.TrialTotal += static_cast<__int128>(d - old) * f.Freq[t];
  if (f.DistanceLogged < f.LogCapacity) {
    f.DistanceLogVector[f.DistanceLogged] = t;
    f.DistanceLogValue[f.DistanceLogged] = old;
    ++f.DistanceLogged;
  } else {
    f.DistanceLogFull = true;
  }
  f.Distance[t] = d;
}

// Moves vector t (its distance already set) into partition `code`, logged.
void Move(const Codebook& trainingSet, Partitioning& partitioning, FastTrial& f, int32_t code,
          int32_t t) {
  f.TrialRadius[code] = std::max(f.TrialRadius[code], f.Distance[t]);
  const int32_t from = partitioning.Map[t];
  if (from == code) return;
  if (f.MovesLogged < f.LogCapacity) {
    f.MoveLogVector[f.MovesLogged] = t;
    f.MoveLogFrom[f.MovesLogged] = from;
    f.MoveLogTo[f.MovesLogged] = code;
    ++f.MovesLogged;
  } else {
    f.MoveLogFull = true;
  }
  ChangePartition(trainingSet, partitioning, code, t);
}

int32_t RowOf(const FastTrial& f, int32_t code) {
  return f.RowOfCode[code];
}

// One partition's candidate list in the pool: code indices by increasing q(c, j), equal q by
// index, with their q.
struct CandidateList {
  const int32_t* codes;
  const int64_t* q;
  int32_t count;
};

// Sorts the `count` entries of the pool from `at` on (codes and q side by side) by q, then index.
void SortPoolRange(FastTrial& f, int64_t at, int32_t count) {
  int32_t* codes = f.PoolCodes + at;
  int64_t* q = f.PoolQ + at;
  for (int32_t n = 0; n < count; ++n) f.Order[n] = n;
  std::sort(f.Order, f.Order + count, [codes, q](int32_t a, int32_t b) {
    return q[a] != q[b] ? q[a] < q[b] : codes[a] < codes[b];
  });
  for (int32_t n = 0; n < count; ++n) {
    f.SortedCodes[n] = codes[f.Order[n]];
    f.SortedQ[n] = q[f.Order[n]];
  }
  std::memcpy(codes, f.SortedCodes, sizeof(int32_t) * static_cast<std::size_t>(count));
  std::memcpy(q, f.SortedQ, sizeof(int64_t) * static_cast<std::size_t>(count));
}

// The nearest code vector to training vector t among its own, c at distance `own`, and the
// candidates of `list`, with the tie rules of the plain scans: c wins on an equal distance, among
// the others the lowest index (the changed-only scan goes through the changed code vectors in
// index order, so the same rule holds for it).  Sets t's distance when another one wins.
//
// The candidates come by increasing distance from c, so the scan ends at the first one that
// cannot win: with |x - c|^2 <= q(c, j), and, once some b beats c, with |c - j| > |x - c| + |x - b|
// (then |x - j| > |x - b|).  The second test is made in floating point with a relative margin far
// above its rounding error, so it only ever ends a scan that the exact test would end.
int32_t NearestCandidate(FastTrial& f, const Codebook& trainingSet, const Codebook& codebook,
                         int32_t t, int32_t c, int64_t own, const CandidateList& list) {
  if (list.count == 0 || own <= list.q[0]) return c;
  const int32_t dimension = CodebookDimension(trainingSet);
  const int32_t* vector = trainingSet.Book[t].Vector;
  const int64_t sum = f.Sums.TrainingSums[t];
  double limit = std::numeric_limits<double>::infinity();
  int32_t best = c;
  int64_t bestDistance = own;
  for (int32_t n = 0; n < list.count; ++n) {
    const int64_t q = list.q[n];
    if (own <= q) break;
    if (limit < std::numeric_limits<double>::infinity() &&
        std::sqrt(4.0 * static_cast<double>(q)) > limit) {
      break;
    }
    const int32_t j = list.codes[n];
    if (SumsExclude(sum, f.Sums.CodeSums[j], dimension, bestDistance)) continue;
    const bool preferred = best != c && j < best;
    const int64_t bound =
        preferred && bestDistance < distkernel::kLargest ? bestDistance + 1 : bestDistance;
    const int64_t d = Distance(f, codebook.Book[j].Vector, vector, dimension, bound);
    if (d < bound) {
      bestDistance = d;
      best = j;
      limit = (std::sqrt(static_cast<double>(own)) + std::sqrt(static_cast<double>(d))) *
                  (1.0 + 1e-12) +
              1e-9;
    }
  }
  if (best != c) SetDistance(f, t, bestDistance);
  return best;
}

// How a partition takes part in a partition step.
enum : uint8_t { kPassOver = 0, kUnchangedSearch = 1, kChangedSearch = 2 };

// The partition step when the pair tables hold every changed code vector: `changed` lists the k
// changed code vectors in increasing index order, `isChanged` flags them.
void PartitionStepByPairs(const Codebook& trainingSet, const Codebook& codebook,
                          const Codebook& previousCodebook, Partitioning& partitioning,
                          const int32_t* isChanged, const int32_t* changed, int32_t k,
                          FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int32_t size = codebook.BookSize;
  int64_t* codeSums = f.Sums.CodeSums;
  for (int32_t j = 0; j < size; ++j) {
    int64_t s = 0;
    for (int32_t l = 0; l < dimension; ++l) s += codebook.Book[j].Vector[l];
    codeSums[j] = s;
  }

  // q(changed r, c) by rows, and the same values by code vector (k per code vector).
  for (int32_t c = 0; c < size; ++c) f.Reach[c] = distkernel::kLargest;
  for (int32_t r = 0; r < k; ++r) {
    const int32_t j = changed[r];
    f.RowOfCode[j] = r;
    int64_t* row = f.PairRows + static_cast<int64_t>(r) * size;
    for (int32_t c = 0; c < size; ++c) {
      const int64_t q = c == j ? 0
                               : Distance(f, codebook.Book[j].Vector, codebook.Book[c].Vector,
                                          dimension, distkernel::kLargest) /
                                     4;
      row[c] = q;
      f.PairColumns[static_cast<int64_t>(c) * k + r] = q;
      if (c != j && q < f.Reach[c]) f.Reach[c] = q;
    }
  }

  // The candidate list of each partition.  Every member distance is below the radius R (for a
  // moved code vector: below (sqrt R + |old - new|)^2, formed with a margin), and a candidate j
  // can only matter to a member at a distance above q(c, j).
  int64_t pooled = 0;
  for (int32_t c = 0; c < size; ++c) {
    f.ListStart[c] = pooled;
    f.ListCount[c] = 0;
    f.Kind[c] = kPassOver;
    const int64_t radius = f.TrialRadius[c];
    if (isChanged[c]) {
      if (partitioning.First[c] == -1) continue;
      const double moved = std::sqrt(
          static_cast<double>(Distance(codebook.Book[c].Vector, previousCodebook.Book[c].Vector,
                                       dimension, distkernel::kLargest)));
      const double root = (std::sqrt(static_cast<double>(radius)) + moved) * (1.0 + 1e-12) + 1.0;
      const double square = root * root;
      const int64_t bound = square >= 9.0e18 ? distkernel::kLargest : static_cast<int64_t>(square);
      const int64_t* row = f.PairRows + static_cast<int64_t>(RowOf(f, c)) * size;
      int32_t count = 0;
      for (int32_t j = 0; j < size; ++j) {
        if (j != c && row[j] < bound) {
          f.PoolCodes[pooled + count] = j;
          f.PoolQ[pooled + count] = row[j];
          ++count;
        }
      }
      f.Kind[c] = kChangedSearch;
      f.ListCount[c] = count;
      SortPoolRange(f, pooled, count);
      pooled += count;
      // The radius is built again from the distances to the new place.
      f.TrialRadius[c] = 0;
    } else if (radius > f.Reach[c]) {
      const int64_t* column = f.PairColumns + static_cast<int64_t>(c) * k;
      int32_t count = 0;
      for (int32_t r = 0; r < k; ++r) {
        if (column[r] < radius) {
          f.PoolCodes[pooled + count] = changed[r];
          f.PoolQ[pooled + count] = column[r];
          ++count;
        }
      }
      f.Kind[c] = kUnchangedSearch;
      f.ListCount[c] = count;
      SortPoolRange(f, pooled, count);
      pooled += count;
    }
  }

  // One pass in index order: each vector is examined once, from the partition it is in when the
  // pass reaches it (a move only ever changes vectors already examined).  A vector of an
  // unchanged partition keeps its exact distance, and only a changed code vector can now be
  // strictly nearer; a vector of a changed partition is searched against all code vectors.
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = partitioning.Map[t];
    const uint8_t kind = f.Kind[c];
    if (kind == kPassOver) continue;
    const CandidateList list{f.PoolCodes + f.ListStart[c], f.PoolQ + f.ListStart[c],
                             f.ListCount[c]};
    int64_t own = f.Distance[t];
    if (kind == kChangedSearch) {
      own = Distance(f, codebook.Book[c].Vector, trainingSet.Book[t].Vector, dimension,
                     distkernel::kLargest);
      SetDistance(f, t, own);
    }
    const int32_t best = NearestCandidate(f, trainingSet, codebook, t, c, own, list);
    if (best != c || kind == kChangedSearch) Move(trainingSet, partitioning, f, best, t);
  }
}

// The partition step by the element sums alone, for iterations with too many changed code
// vectors for the pair tables.
void PartitionStepBySums(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* isChanged, FastTrial& f) {
  OrderCodesBySum(f.Sums, codebook, isChanged);
  for (int32_t c = 0; c < codebook.BookSize; ++c) {
    if (isChanged[c]) f.TrialRadius[c] = 0;
  }
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = partitioning.Map[t];
    int64_t d = f.Distance[t];
    const int32_t best = isChanged[c]
                             ? FindNearestVectorBySum(f.Sums, trainingSet, codebook, t, c, &d)
                             : FindNearestChangedBySum(f.Sums, trainingSet, codebook, t, c, &d);
    SetDistance(f, t, d);
    Move(trainingSet, partitioning, f, best, t);
  }
}

// The largest kept distance of each partition's members.
void MeasureRadii(const Partitioning& partitioning, const FastTrial& f, int64_t* radius) {
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) radius[c] = 0;
  for (int32_t t = 0; t < partitioning.TrainingSetSize; ++t) {
    const int32_t c = partitioning.Map[t];
    radius[c] = std::max(radius[c], f.Distance[t]);
  }
}

}  // namespace

void UsePlainTrialsForTesting(bool plain) {
  PlainTrials = plain;
}

bool PlainTrialsInUse() {
  return PlainTrials;
}

void CreateFastTrial(FastTrial& f, const Codebook& trainingSet, int32_t maxBookSize) {
  const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  const int32_t capacity = maxBookSize > 0 ? maxBookSize : 1;
  f = FastTrial{};
  CreateSumOrder(f.Sums, trainingSet, capacity);
  f.Distance = allocatearray<int64_t>(n, "ls", __LINE__);
  f.Freq = allocatearray<int32_t>(n, "ls", __LINE__);
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) f.Freq[t] = trainingSet.Book[t].Freq;
  f.PairCapacity = std::min<int64_t>(static_cast<int64_t>(capacity) * capacity, kPairLimit);
  f.PairRows = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.PairColumns = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  // Each changed partition lists at most all code vectors, each unchanged one at most the k
  // changed ones: at most 2 k BookSize entries, and k BookSize fits a pair table.
  f.PoolCodes = allocatearray<int32_t>(2 * f.PairCapacity, "ls", __LINE__);
  f.PoolQ = allocatearray<int64_t>(2 * f.PairCapacity, "ls", __LINE__);
  f.ListStart = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.ListCount = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Kind = allocatearray<uint8_t>(capacity, "ls", __LINE__);
  f.RowOfCode = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Reach = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.Order = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.SortedCodes = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.SortedQ = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.BestRadius = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.TrialRadius = allocatearray<int64_t>(capacity, "ls", __LINE__);
  // A trial rarely changes more than a small part of the assignment; one that changes more is
  // undone by copying (see EndFastTrial).
  f.LogCapacity = n / 4 + 4 * capacity;
  f.MoveLogVector = allocatearray<int32_t>(f.LogCapacity, "ls", __LINE__);
  f.MoveLogFrom = allocatearray<int32_t>(f.LogCapacity, "ls", __LINE__);
  f.MoveLogTo = allocatearray<int32_t>(f.LogCapacity, "ls", __LINE__);
  f.DistanceLogVector = allocatearray<int32_t>(f.LogCapacity, "ls", __LINE__);
  f.DistanceLogValue = allocatearray<int64_t>(f.LogCapacity, "ls", __LINE__);
  f.Capacity = capacity;
}

void FreeFastTrial(FastTrial& f) {
  FreeSumOrder(f.Sums);
  deallocate(f.Distance);
  deallocate(f.Freq);
  deallocate(f.PairRows);
  deallocate(f.PairColumns);
  deallocate(f.PoolCodes);
  deallocate(f.PoolQ);
  deallocate(f.ListStart);
  deallocate(f.ListCount);
  deallocate(f.Kind);
  deallocate(f.RowOfCode);
  deallocate(f.Reach);
  deallocate(f.Order);
  deallocate(f.SortedCodes);
  deallocate(f.SortedQ);
  deallocate(f.BestRadius);
  deallocate(f.TrialRadius);
  deallocate(f.MoveLogVector);
  deallocate(f.MoveLogFrom);
  deallocate(f.MoveLogTo);
  deallocate(f.DistanceLogVector);
  deallocate(f.DistanceLogValue);
  f = FastTrial{};
}

void KeepDistances(const Codebook& trainingSet, const Codebook& codebook,
                   const Partitioning& partitioning, int64_t* distance) {
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t p = partitioning.Map[t];
    assert(p >= 0 && p < codebook.BookSize);
    distance[t] = Distance(codebook.Book[p].Vector, trainingSet.Book[t].Vector, dimension,
                           distkernel::kLargest);
  }
}

double ErrorOfTotal(const Codebook& trainingSet, __int128 total) {
  return distkernel::MeanOf(total,
                            distkernel::ErrorDivisor(trainingSet.BlockSizeX, trainingSet.BlockSizeY,
                                                     trainingSet.TotalFreq));
}

void StartFastTrials(FastTrial& f, const Codebook& trainingSet, const Codebook& codebook,
                     const Partitioning& best, Partitioning& trial) {
  // Every code vector of the search is a training vector, a centroid of training vectors or one
  // of the initial code vectors, so their elements all lie in the range of these two.
  const int32_t dimension = CodebookDimension(trainingSet);
  int64_t low = trainingSet.Book[0].Vector[0];
  int64_t high = low;
  for (const Codebook* book : {&trainingSet, &codebook}) {
    for (int32_t i = 0; i < book->BookSize; ++i) {
      for (int32_t l = 0; l < dimension; ++l) {
        low = std::min<int64_t>(low, book->Book[i].Vector[l]);
        high = std::max<int64_t>(high, book->Book[i].Vector[l]);
      }
    }
  }
  f.Narrow = distkernel::NarrowKernelFits(dimension, low, high);
  KeepDistances(trainingSet, codebook, best, f.Distance);
  f.BestTotal = 0;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    f.BestTotal += static_cast<__int128>(f.Distance[t]) * f.Freq[t];
  }
  MeasureRadii(best, f, f.BestRadius);
  CopyPartitioning(best, trial);
}

void BeginFastTrial(FastTrial& f, const Partitioning& best) {
  std::memcpy(f.TrialRadius, f.BestRadius,
              sizeof(int64_t) * static_cast<std::size_t>(best.PartitionCount));
  f.TrialTotal = f.BestTotal;
  f.MovesLogged = 0;
  f.DistanceLogged = 0;
  f.MoveLogFull = false;
  f.DistanceLogFull = false;
  f.Unlogged = false;
}

void EndFastTrial(FastTrial& f, bool accepted, const Codebook& trainingSet,
                  const Codebook& bestCodebook, Partitioning& best, Partitioning& trial) {
  // Replaying a move costs about as much as copying 16 vectors' share of a partitioning.
  const bool copy = f.MoveLogFull || f.Unlogged || f.MovesLogged > trainingSet.BookSize / 16;
  if (accepted) {
    if (copy) {
      CopyPartitioning(trial, best);
    } else {
      for (int64_t m = 0; m < f.MovesLogged; ++m) {
        ChangePartition(trainingSet, best, f.MoveLogTo[m], f.MoveLogVector[m]);
      }
    }
    std::swap(f.BestRadius, f.TrialRadius);
    f.BestTotal = f.TrialTotal;
    return;
  }
  if (copy) {
    CopyPartitioning(best, trial);
  } else {
    for (int64_t m = f.MovesLogged - 1; m >= 0; --m) {
      ChangePartition(trainingSet, trial, f.MoveLogFrom[m], f.MoveLogVector[m]);
    }
  }
  if (f.DistanceLogFull) {
    KeepDistances(trainingSet, bestCodebook, best, f.Distance);
  } else {
    for (int64_t e = f.DistanceLogged - 1; e >= 0; --e) {
      f.Distance[f.DistanceLogVector[e]] = f.DistanceLogValue[e];
    }
  }
}

void RepairAfterSwap(const Codebook& trainingSet, const Codebook& codebook,
                     Partitioning& partitioning, int32_t a, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);

  // The old members of partition a go to their nearest code vectors, searched from a.
  OrderCodesBySum(f.Sums, codebook, nullptr);
  f.TrialRadius[a] = 0;
  for (int32_t v = partitioning.First[a]; v != -1;) {
    const int32_t next = partitioning.Next[v];
    int64_t d = 0;
    const int32_t best = FindNearestVectorBySum(f.Sums, trainingSet, codebook, v, a, &d);
    SetDistance(f, v, d);
    Move(trainingSet, partitioning, f, best, v);
    v = next;
  }

  // Then every vector strictly nearer to the new code vector than to its own moves into a.  A
  // partition whose radius is within its q to the new code vector has no such member.
  const int32_t* target = codebook.Book[a].Vector;
  const int64_t targetSum = f.Sums.CodeSums[a];
  const int64_t* sums = f.Sums.TrainingSums;
  for (int32_t c = 0; c < codebook.BookSize; ++c) {
    if (c == a) continue;
    const int64_t q =
        Distance(f, target, codebook.Book[c].Vector, dimension, distkernel::kLargest) / 4;
    if (f.TrialRadius[c] <= q) continue;
    for (int32_t t = partitioning.First[c]; t != -1;) {
      const int32_t next = partitioning.Next[t];
      const int64_t own = f.Distance[t];
      // Excluded when the sums show |x - a|^2 > own: such a vector cannot move.
      if (own > q && !SumsExclude(sums[t], targetSum, dimension, own)) {
        const int64_t d = Distance(f, target, trainingSet.Book[t].Vector, dimension, own);
        if (d < own) {
          SetDistance(f, t, d);
          Move(trainingSet, partitioning, f, a, t);
        }
      }
      t = next;
    }
  }
}

void IterateByGLAFast(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                      Partitioning& partitioning, int32_t* CodeVectorChanged,
                      int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime,
                      FastTrial& f) {
  if (maxIterations <= 0) return;
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int iteration = 1;; ++iteration) {
    CopyCodebook(codebook, previousCodebook);
    GenerateOptimalCodebook(trainingSet, codebook, partitioning);
    bool refill = false;
    for (int32_t j = 0; j < partitioning.PartitionCount && !refill; ++j) {
      refill = partitioning.PartitionSums[j].Freq == 0;
    }
    if (refill) {
      // The refill moves vectors outside the log: the trial is undone or kept by copying the
      // partitioning, and the distances and radii are measured again.
      FillEmptyPartitions(trainingSet, codebook, partitioning);
      f.Unlogged = true;
      for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
        SetDistance(f, t,
                    Distance(codebook.Book[partitioning.Map[t]].Vector, trainingSet.Book[t].Vector,
                             dimension, distkernel::kLargest));
      }
      MeasureRadii(partitioning, f, f.TrialRadius);
    }

    int32_t changed = 0;
    for (int32_t i = 0; i < codebook.BookSize; ++i) {
      if (CompareVectors(codebook.Book[i].Vector, previousCodebook.Book[i].Vector, dimension) !=
          0) {
        CodeVectorChanged[i] = 1;
        ChangedCodeVectors[changed++] = i;
      } else {
        CodeVectorChanged[i] = 0;
      }
    }
    if (changed > 0) {
      if (static_cast<int64_t>(changed) * codebook.BookSize <= f.PairCapacity) {
        PartitionStepByPairs(trainingSet, codebook, previousCodebook, partitioning,
                             CodeVectorChanged, ChangedCodeVectors, changed, f);
      } else {
        PartitionStepBySums(trainingSet, codebook, partitioning, CodeVectorChanged, f);
      }
    }

    if (SearchQuietLevel() > 4) {
      PrintMessage("GLA(%i):  ", iteration);
      PrintElapsedTime(startTime);
    }
    if (iteration >= maxIterations || changed == 0) break;
  }
}

}  // namespace lsdetail
