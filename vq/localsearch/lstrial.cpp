// The fast form of a trial: the swap's local repair and the GLA iterations of the search, with the
// same results as the plain routines but with far less work.
//
// Four things make it fast:
// - Every training vector's squared distance to its code vector is kept (`TrialDistance`), so a
//   vector whose code vector did not move is not measured again, and the trial's error is the sum
//   of the kept distances.
// - Squared distances between code vectors rule candidates out exactly, in integers: when
//   4 |x - c|^2 <= |c - j|^2, then |x - j| >= |c - j| - |x - c| >= |x - c|, so code vector j
//   cannot be strictly nearer to x than c is.  With a quarter of |c - j|^2, rounded down, kept as
//   q(c, j), the test is |x - c|^2 <= q(c, j).
// - Element sums rule out candidates whose sum is too far from the vector's (see SumOrder).
// - On narrow data (one-byte images, colour pixels and the like) distances are summed exactly in
//   32-bit lanes, eight elements at a time (distkernel::SquaredDistanceNarrow).
//
// Every search keeps the tie rules of the plain one: a search over all code vectors from start c
// prefers c, then the lowest index; the search among the changed code vectors prefers the current
// code vector, then the first changed one in index order.  A candidate is left out only when it
// provably cannot win, so the chosen code vector, and with it every later step, is the same.
#include <algorithm>
#include <cassert>
#include <cstring>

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

// The search's kernels: on data narrow enough the exact full sum in 32-bit lanes, which beats the
// stopping kernel on the near candidates that the pruning leaves.  The choice is made once per
// step (a template argument), not per distance.
template <bool kNarrow>
int64_t KernelDistance(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound) {
  if constexpr (kNarrow) {
    return distkernel::SquaredDistanceNarrow(a, b, dimension);
  } else {
    return distkernel::SquaredDistanceFast(a, b, dimension, bound);
  }
}

// True when the sums show that |x - c|^2 > bound (see SumOrder).  The square of the difference of
// two 64-bit sums needs 128 bits in general; on narrow data (every squared distance below 2^31,
// so the bounds are too, and the sums differ by at most dimension x the element span) it and
// dimension x bound stay below 2^62, and 64 bits are exact.
template <bool kNarrow = false>
bool SumsExclude(int64_t sx, int64_t sc, int32_t dimension, int64_t bound) {
  if constexpr (kNarrow) {
    const int64_t e = sx - sc;
    return e * e > dimension * bound;
  } else {
    const __int128 e = static_cast<__int128>(sx) - sc;
    return e * e > static_cast<__int128>(dimension) * bound;
  }
}

void Move(const Codebook& trainingSet, Partitioning& partitioning, int32_t code, int32_t t) {
  if (partitioning.Map[t] != code) ChangePartition(trainingSet, partitioning, code, t);
}

// The partition step when the pair tables hold every changed code vector: `changed` lists the k
// changed code vectors in increasing index order, `isChanged` flags them.
template <bool kNarrow>
void PartitionStepByPairs(const Codebook& trainingSet, const Codebook& codebook,
                          Partitioning& partitioning, const int32_t* isChanged,
                          const int32_t* changed, int32_t k, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int32_t size = codebook.BookSize;
  const int64_t* sums = f.Sums.TrainingSums;
  int64_t* distance = f.TrialDistance;
  int64_t* codeSums = f.Sums.CodeSums;
  for (int32_t j = 0; j < size; ++j) {
    int64_t s = 0;
    for (int32_t l = 0; l < dimension; ++l) s += codebook.Book[j].Vector[l];
    codeSums[j] = s;
  }

  // q(changed r, c) by rows, and the same values by code vector in `PairColumns`, so that the
  // search of a vector of an unchanged partition reads its k entries one after the other.
  for (int32_t c = 0; c < size; ++c) f.Reach[c] = distkernel::kLargest;
  for (int32_t r = 0; r < k; ++r) {
    const int32_t j = changed[r];
    int64_t* row = f.PairRows + static_cast<int64_t>(r) * size;
    for (int32_t c = 0; c < size; ++c) {
      const int64_t q =
          c == j ? 0
                 : KernelDistance<kNarrow>(codebook.Book[j].Vector, codebook.Book[c].Vector,
                                           dimension, distkernel::kLargest) /
                       4;
      row[c] = q;
      f.PairColumns[static_cast<int64_t>(c) * k + r] = q;
      if (c != j && q < f.Reach[c]) f.Reach[c] = q;
    }
  }

  // The members of the changed partitions, gathered before anything moves: each training vector
  // is examined once, from the partition it was in when the step began.
  int32_t gathered = 0;
  for (int32_t r = 0; r < k; ++r) {
    f.RowStart[r] = gathered;
    for (int32_t v = partitioning.First[changed[r]]; v != -1; v = partitioning.Next[v]) {
      f.Members[gathered++] = v;
    }
  }
  f.RowStart[k] = gathered;

  // Vectors of unchanged partitions: their kept distance is still exact.  Only a changed code
  // vector can now be strictly nearer, and only one with q(c, j) below that distance.
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = partitioning.Map[t];
    if (isChanged[c]) continue;
    const int64_t own = distance[t];
    if (own <= f.Reach[c]) continue;
    const int32_t* vector = trainingSet.Book[t].Vector;
    const int64_t* column = f.PairColumns + static_cast<int64_t>(c) * k;
    int32_t best = c;
    int64_t bestDistance = own;
    for (int32_t r = 0; r < k && bestDistance > 0; ++r) {
      if (own <= column[r]) continue;
      const int32_t j = changed[r];
      if (SumsExclude<kNarrow>(sums[t], codeSums[j], dimension, bestDistance)) continue;
      const int64_t d =
          KernelDistance<kNarrow>(codebook.Book[j].Vector, vector, dimension, bestDistance);
      if (d < bestDistance) {
        bestDistance = d;
        best = j;
      }
    }
    if (best != c) {
      distance[t] = bestDistance;
      ChangePartition(trainingSet, partitioning, best, t);
    }
  }

  // Vectors of changed partitions: a search over all code vectors from their own.  The candidates
  // of partition c are the code vectors j with q(c, j) below the largest member distance, by
  // increasing q(c, j), so each member stops at the first one beyond its own distance.
  for (int32_t r = 0; r < k; ++r) {
    const int32_t c = changed[r];
    const int32_t first = f.RowStart[r];
    const int32_t last = f.RowStart[r + 1];
    if (first == last) continue;
    const int32_t* code = codebook.Book[c].Vector;
    int64_t reach = 0;
    for (int32_t m = first; m < last; ++m) {
      const int32_t v = f.Members[m];
      distance[v] = KernelDistance<kNarrow>(code, trainingSet.Book[v].Vector, dimension,
                                            distkernel::kLargest);
      reach = std::max(reach, distance[v]);
    }
    const int64_t* row = f.PairRows + static_cast<int64_t>(r) * size;
    int32_t count = 0;
    for (int32_t j = 0; j < size; ++j) {
      if (j != c && row[j] < reach) f.Candidates[count++] = j;
    }
    std::sort(f.Candidates, f.Candidates + count,
              [row](int32_t a, int32_t b) { return row[a] != row[b] ? row[a] < row[b] : a < b; });
    for (int32_t m = first; m < last; ++m) {
      const int32_t v = f.Members[m];
      const int64_t own = distance[v];
      const int32_t* vector = trainingSet.Book[v].Vector;
      int32_t best = c;
      int64_t bestDistance = own;
      for (int32_t n = 0; n < count && own > 0; ++n) {
        const int32_t j = f.Candidates[n];
        if (own <= row[j]) break;
        if (SumsExclude<kNarrow>(sums[v], codeSums[j], dimension, bestDistance)) continue;
        // The plain scan in index order keeps the first of equally near candidates: one with a
        // lower index than the best so far wins also at an equal distance (never against c).
        const bool preferred = best != c && j < best;
        const int64_t bound =
            preferred && bestDistance < distkernel::kLargest ? bestDistance + 1 : bestDistance;
        const int64_t d =
            KernelDistance<kNarrow>(codebook.Book[j].Vector, vector, dimension, bound);
        if (d < bound) {
          bestDistance = d;
          best = j;
        }
      }
      distance[v] = bestDistance;
      Move(trainingSet, partitioning, best, v);
    }
  }
}

// The partition step by the element sums alone, for iterations with too many changed code
// vectors for the pair tables.
void PartitionStepBySums(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* isChanged, FastTrial& f) {
  OrderCodesBySum(f.Sums, codebook, isChanged);
  int64_t* distance = f.TrialDistance;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = partitioning.Map[t];
    int64_t d = distance[t];
    const int32_t best = isChanged[c]
                             ? FindNearestVectorBySum(f.Sums, trainingSet, codebook, t, c, &d)
                             : FindNearestChangedBySum(f.Sums, trainingSet, codebook, t, c, &d);
    distance[t] = d;
    Move(trainingSet, partitioning, best, t);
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
  CreateSumOrder(f.Sums, trainingSet, capacity);
  f.BestDistance = allocatearray<int64_t>(n, "ls", __LINE__);
  f.TrialDistance = allocatearray<int64_t>(n, "ls", __LINE__);
  f.Members = allocatearray<int32_t>(n, "ls", __LINE__);
  f.RowStart = allocatearray<int32_t>(static_cast<std::size_t>(capacity) + 1, "ls", __LINE__);
  f.PairCapacity = std::min<int64_t>(static_cast<int64_t>(capacity) * capacity, kPairLimit);
  f.PairRows = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.PairColumns = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.Reach = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.Candidates = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Capacity = capacity;
  f.Narrow = false;
}

void FreeFastTrial(FastTrial& f) {
  FreeSumOrder(f.Sums);
  deallocate(f.BestDistance);
  deallocate(f.TrialDistance);
  deallocate(f.Members);
  deallocate(f.RowStart);
  deallocate(f.PairRows);
  deallocate(f.PairColumns);
  deallocate(f.Reach);
  deallocate(f.Candidates);
  f = FastTrial{};
}

void ChooseDistanceKernel(FastTrial& f, const Codebook& trainingSet, const Codebook& codebook) {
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

double ErrorOfDistances(const Codebook& trainingSet, const int64_t* distance) {
  __int128 sum = 0;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    sum += static_cast<__int128>(distance[t]) * trainingSet.Book[t].Freq;
  }
  return distkernel::MeanOf(sum,
                            distkernel::ErrorDivisor(trainingSet.BlockSizeX, trainingSet.BlockSizeY,
                                                     trainingSet.TotalFreq));
}

namespace {

template <bool kNarrow>
void RepairWith(const Codebook& trainingSet, const Codebook& codebook, Partitioning& partitioning,
                int32_t a, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  int64_t* distance = f.TrialDistance;

  // The old members of partition a go to their nearest code vectors, searched from a.
  OrderCodesBySum(f.Sums, codebook, nullptr);
  for (int32_t v = partitioning.First[a]; v != -1;) {
    const int32_t next = partitioning.Next[v];
    int64_t d = 0;
    const int32_t best = FindNearestVectorBySum(f.Sums, trainingSet, codebook, v, a, &d);
    distance[v] = d;
    Move(trainingSet, partitioning, best, v);
    v = next;
  }

  // Then every vector strictly nearer to the new code vector than to its own moves into a.
  const int32_t* target = codebook.Book[a].Vector;
  for (int32_t c = 0; c < codebook.BookSize; ++c) {
    f.Reach[c] = c == a ? 0
                        : KernelDistance<kNarrow>(target, codebook.Book[c].Vector, dimension,
                                                  distkernel::kLargest) /
                              4;
  }
  const int64_t targetSum = f.Sums.CodeSums[a];
  const int64_t* sums = f.Sums.TrainingSums;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = partitioning.Map[t];
    if (c == a) continue;
    const int64_t own = distance[t];
    if (own <= f.Reach[c]) continue;
    // Excluded when the sums show |x - a|^2 > own: such a vector cannot move.
    if (SumsExclude<kNarrow>(sums[t], targetSum, dimension, own)) continue;
    const int64_t d = KernelDistance<kNarrow>(target, trainingSet.Book[t].Vector, dimension, own);
    if (d < own) {
      distance[t] = d;
      ChangePartition(trainingSet, partitioning, a, t);
    }
  }
}

}  // namespace

void RepairAfterSwap(const Codebook& trainingSet, const Codebook& codebook,
                     Partitioning& partitioning, int32_t a, FastTrial& f) {
  if (f.Narrow) {
    RepairWith<true>(trainingSet, codebook, partitioning, a, f);
  } else {
    RepairWith<false>(trainingSet, codebook, partitioning, a, f);
  }
}

void IterateByGLAFast(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                      Partitioning& partitioning, int32_t* CodeVectorChanged,
                      int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime,
                      FastTrial& f) {
  if (maxIterations <= 0) return;
  for (int iteration = 1;; ++iteration) {
    const int32_t changed = CentroidStep(trainingSet, previousCodebook, codebook, partitioning,
                                         CodeVectorChanged, ChangedCodeVectors);
    if (changed > 0) {
      if (static_cast<int64_t>(changed) * codebook.BookSize <= f.PairCapacity) {
        if (f.Narrow) {
          PartitionStepByPairs<true>(trainingSet, codebook, partitioning, CodeVectorChanged,
                                     ChangedCodeVectors, changed, f);
        } else {
          PartitionStepByPairs<false>(trainingSet, codebook, partitioning, CodeVectorChanged,
                                      ChangedCodeVectors, changed, f);
        }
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
