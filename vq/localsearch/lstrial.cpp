// The trials of the local search behind the one interface of lstrial.h: the plain implementation
// (the reference: the plain swap repair, IterateByGLA, the error recomputed from the codebook) and
// the fast one, with the same results but with far less work.
//
// Four things make the fast trials fast:
// - Every training vector's squared distance to its code vector is kept (`FastTrial::Distance`),
//   so a vector whose code vector did not move is not measured again, and the trial's error is the
//   sum of the kept distances.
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
#include "lstrial.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "distkernel.h"
#include "interfc.h"
#include "memctrl.h"
#include "sumorder.h"

namespace lsdetail {
namespace {

bool PlainTrials = false;

// A long pass over the training vectors looks whether its trial was given up once per this
// many vectors plus one.
constexpr int32_t kCancelStride = 1023;

// The pair tables hold at most this many entries each; a GLA iteration with more changed code
// vectors than fit searches by the sums alone.
constexpr int64_t kPairLimit = int64_t{1} << 20;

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

void Move(const Codebook& trainingSet, Partitioning& partitioning, int32_t code, int32_t t) {
  if (partitioning.Map[t] != code) ChangePartition(trainingSet, partitioning, code, t);
}

// The frame of the GLA iterations of a trial: at most maxIterations times a centroid step, then
// partitionStep(number of code vectors that moved), a trace line at quiet level 5 and above, and
// the end after an iteration in which no code vector moved, or once `cancel` (when given) tells
// that the trial was given up. The refill of empty partitions in the centroid step uses `scratch`
// when it is given (see CentroidStep).
bool GivenUp(const TrialCancel* cancel) {
  return cancel != nullptr &&
         cancel->Generation->load(std::memory_order_relaxed) != cancel->Expected;
}

template <typename PartitionStep>
void RunGLAIterations(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                      Partitioning& partitioning, int32_t* CodeVectorChanged,
                      int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime,
                      const RefillScratch* scratch, const TrialCancel* cancel,
                      const PartitionStep& partitionStep) {
  if (maxIterations <= 0) return;
  for (int iteration = 1;; ++iteration) {
    const int32_t changed = CentroidStep(trainingSet, previousCodebook, codebook, partitioning,
                                         CodeVectorChanged, ChangedCodeVectors, scratch);
    partitionStep(changed);
    if (SearchQuietLevel() > 4) {
      PrintMessage("GLA(%i):  ", iteration);
      PrintElapsedTime(startTime);
    }
    if (iteration >= maxIterations || changed == 0 || GivenUp(cancel)) break;
  }
}

// The plain partition step: a vector whose code vector moved searches all code vectors from its
// own; any other compares its own only with the `changed` code vectors that moved.
void PlainPartitionStep(const Codebook& trainingSet, const Codebook& codebook,
                        Partitioning& partitioning, const int32_t* CodeVectorChanged,
                        const int32_t* ChangedCodeVectors, int32_t changed) {
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t current = partitioning.Map[t];
    int32_t best = current;
    if (CodeVectorChanged[current]) {
      int64_t distance = 0;
      best = FindNearestVector(trainingSet.Book[t], codebook, &distance, current, 0);
    } else {
      const int32_t* vector = trainingSet.Book[t].Vector;
      // The search measures with metric 0 only; the kernel is the one VectorDistance runs for
      // it, inlined into this innermost loop.
      int64_t bestDistance = distkernel::SquaredDistanceFast(codebook.Book[current].Vector, vector,
                                                             dimension, MAXDIST);
      for (int32_t k = 0; k < changed && bestDistance > 0; ++k) {
        const int32_t j = ChangedCodeVectors[k];
        const int64_t d = distkernel::SquaredDistanceFast(codebook.Book[j].Vector, vector,
                                                          dimension, bestDistance);
        if (d < bestDistance) {
          bestDistance = d;
          best = j;
        }
      }
    }
    if (best != partitioning.Map[t]) ChangePartition(trainingSet, partitioning, best, t);
  }
}

// ---- The fast partition step by pair tables, in its phases -----------------------------------

// q(changed r, c) by rows, and the same values by code vector in `PairColumns`, so that the
// search of a vector of an unchanged partition reads its k entries one after the other; Reach is
// each code vector's smallest q to another changed code vector.
template <bool kNarrow>
void FillPairTables(const Codebook& codebook, const int32_t* changed, int32_t k, FastTrial& f) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t size = codebook.BookSize;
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
}

// The members of the changed partitions, gathered before anything moves: each training vector
// is examined once, from the partition it was in when the step began.
void GatherChangedMembers(const Partitioning& partitioning, const int32_t* changed, int32_t k,
                          FastTrial& f) {
  int32_t gathered = 0;
  for (int32_t r = 0; r < k; ++r) {
    f.RowStart[r] = gathered;
    for (int32_t v = partitioning.First[changed[r]]; v != -1; v = partitioning.Next[v]) {
      f.Members[gathered++] = v;
    }
  }
  f.RowStart[k] = gathered;
}

// Vectors of unchanged partitions: their kept distance is still exact.  Only a changed code
// vector can now be strictly nearer, and only one with q(c, j) below that distance.
template <bool kNarrow>
void PlaceUnchangedMembers(const Codebook& trainingSet, const Codebook& codebook,
                           Partitioning& partitioning, const int32_t* isChanged,
                           const int32_t* changed, int32_t k, FastTrial& f,
                           const TrialCancel* cancel) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t* sums = f.Sums.TrainingSums;
  const int64_t* codeSums = f.Sums.CodeSums;
  int64_t* distance = f.Distance;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    if ((t & kCancelStride) == kCancelStride && GivenUp(cancel)) return;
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
      if (sumorder::SumsExclude<kNarrow>(sums[t], codeSums[j], dimension, bestDistance)) continue;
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
}

// Measures the members first .. last - 1 of changed partition c (their kept distances) and lists
// in f.Candidates the code vectors j with q(c, j) in `row` below the largest member distance, by
// increasing q(c, j), equal ones by index.  Returns how many.
template <bool kNarrow>
int32_t ListCandidates(const Codebook& trainingSet, const Codebook& codebook, int32_t c,
                       const int64_t* row, int32_t first, int32_t last, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int32_t* code = codebook.Book[c].Vector;
  int64_t reach = 0;
  for (int32_t m = first; m < last; ++m) {
    const int32_t v = f.Members[m];
    f.Distance[v] =
        KernelDistance<kNarrow>(code, trainingSet.Book[v].Vector, dimension, distkernel::kLargest);
    reach = std::max(reach, f.Distance[v]);
  }
  int32_t count = 0;
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    if (j != c && row[j] < reach) f.Candidates[count++] = j;
  }
  std::sort(f.Candidates, f.Candidates + count,
            [row](int32_t a, int32_t b) { return row[a] != row[b] ? row[a] < row[b] : a < b; });
  return count;
}

// The nearest code vector to training vector v of changed partition c among the `count`
// candidates, as the scan over all code vectors from c finds it; each member stops at the first
// candidate beyond its own distance.  Leaves its distance in f.Distance[v].
template <bool kNarrow>
int32_t NearestCandidate(const Codebook& trainingSet, const Codebook& codebook, int32_t c,
                         const int64_t* row, int32_t count, int32_t v, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t own = f.Distance[v];
  const int64_t sum = f.Sums.TrainingSums[v];
  const int32_t* vector = trainingSet.Book[v].Vector;
  int32_t best = c;
  int64_t bestDistance = own;
  for (int32_t n = 0; n < count && own > 0; ++n) {
    const int32_t j = f.Candidates[n];
    if (own <= row[j]) break;
    if (sumorder::SumsExclude<kNarrow>(sum, f.Sums.CodeSums[j], dimension, bestDistance)) continue;
    // The plain scan in index order keeps the first of equally near candidates: one with a lower
    // index than the best so far wins also at an equal distance (never against c).
    const bool preferred = best != c && j < best;
    const int64_t bound =
        preferred && bestDistance < distkernel::kLargest ? bestDistance + 1 : bestDistance;
    const int64_t d = KernelDistance<kNarrow>(codebook.Book[j].Vector, vector, dimension, bound);
    if (d < bound) {
      bestDistance = d;
      best = j;
    }
  }
  f.Distance[v] = bestDistance;
  return best;
}

// Vectors of changed partitions: a search over all code vectors from their own, among the
// candidates of their partition.
template <bool kNarrow>
void PlaceChangedMembers(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* changed, int32_t k,
                         FastTrial& f, const TrialCancel* cancel) {
  for (int32_t r = 0; r < k; ++r) {
    if (GivenUp(cancel)) return;
    const int32_t c = changed[r];
    const int32_t first = f.RowStart[r];
    const int32_t last = f.RowStart[r + 1];
    if (first == last) continue;
    const int64_t* row = f.PairRows + static_cast<int64_t>(r) * codebook.BookSize;
    const int32_t count = ListCandidates<kNarrow>(trainingSet, codebook, c, row, first, last, f);
    for (int32_t m = first; m < last; ++m) {
      const int32_t v = f.Members[m];
      Move(trainingSet, partitioning,
           NearestCandidate<kNarrow>(trainingSet, codebook, c, row, count, v, f), v);
    }
  }
}

// The partition step when the pair tables hold every changed code vector: `changed` lists the k
// changed code vectors in increasing index order, `isChanged` flags them.
template <bool kNarrow>
void PartitionStepByPairs(const Codebook& trainingSet, const Codebook& codebook,
                          Partitioning& partitioning, const int32_t* isChanged,
                          const int32_t* changed, int32_t k, FastTrial& f,
                          const TrialCancel* cancel) {
  sumorder::ElementSums(codebook, f.Sums.CodeSums);
  FillPairTables<kNarrow>(codebook, changed, k, f);
  GatherChangedMembers(partitioning, changed, k, f);
  PlaceUnchangedMembers<kNarrow>(trainingSet, codebook, partitioning, isChanged, changed, k, f,
                                 cancel);
  if (GivenUp(cancel)) return;
  PlaceChangedMembers<kNarrow>(trainingSet, codebook, partitioning, changed, k, f, cancel);
}

// The partition step by the element sums alone, for iterations with too many changed code
// vectors for the pair tables.
void PartitionStepBySums(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* isChanged, FastTrial& f,
                         const TrialCancel* cancel) {
  OrderCodesBySum(f.Sums, codebook, isChanged);
  int64_t* distance = f.Distance;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    if ((t & kCancelStride) == kCancelStride && GivenUp(cancel)) return;
    const int32_t c = partitioning.Map[t];
    int64_t d = distance[t];
    const int32_t best = isChanged[c]
                             ? FindNearestVectorBySum(f.Sums, trainingSet, codebook, t, c, &d)
                             : FindNearestChangedBySum(f.Sums, trainingSet, codebook, t, c, &d);
    distance[t] = d;
    Move(trainingSet, partitioning, best, t);
  }
}

// The fast partition step after a centroid step in which `changed` code vectors moved.  With
// `cancel` given it stops early once the trial was given up, in a state that must not be used.
void FastPartitionStep(const Codebook& trainingSet, const Codebook& codebook,
                       Partitioning& partitioning, const int32_t* CodeVectorChanged,
                       const int32_t* ChangedCodeVectors, int32_t changed, FastTrial& f,
                       const TrialCancel* cancel) {
  if (changed == 0) return;
  if (static_cast<int64_t>(changed) * codebook.BookSize > f.PairCapacity) {
    PartitionStepBySums(trainingSet, codebook, partitioning, CodeVectorChanged, f, cancel);
  } else if (f.Narrow) {
    PartitionStepByPairs<true>(trainingSet, codebook, partitioning, CodeVectorChanged,
                               ChangedCodeVectors, changed, f, cancel);
  } else {
    PartitionStepByPairs<false>(trainingSet, codebook, partitioning, CodeVectorChanged,
                                ChangedCodeVectors, changed, f, cancel);
  }
}

// ---- The fast swap repair -------------------------------------------------------------------

// The repair after code vector a was replaced, as LocalRepartitioningGeneral then
// RepartitionDueToNewVectorGeneral (metric 0) do it, keeping f.Distance.
template <bool kNarrow>
void RepairAfterSwap(const Codebook& trainingSet, const Codebook& codebook,
                     Partitioning& partitioning, int32_t a, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  int64_t* distance = f.Distance;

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
    if (sumorder::SumsExclude<kNarrow>(sums[t], targetSum, dimension, own)) continue;
    const int64_t d = KernelDistance<kNarrow>(target, trainingSet.Book[t].Vector, dimension, own);
    if (d < own) {
      distance[t] = d;
      ChangePartition(trainingSet, partitioning, a, t);
    }
  }
}

// ---- The fast trial's records -----------------------------------------------------------------

void CreateFastTrial(FastTrial& f, const Codebook& trainingSet, int32_t capacity) {
  const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  CreateSumOrder(f.Sums, trainingSet, capacity);
  f.Distance = allocatearray<int64_t>(n, "ls", __LINE__);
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
  deallocate(f.Distance);
  deallocate(f.Members);
  deallocate(f.RowStart);
  deallocate(f.PairRows);
  deallocate(f.PairColumns);
  deallocate(f.Reach);
  deallocate(f.Candidates);
  f = FastTrial{};
}

// Chooses the distance kernel for a search of this training set from this initial codebook.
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

}  // namespace

// ---- The two implementations ------------------------------------------------------------------

// What sets a kind of trial apart; everything else (the copies of codebook and partitioning, the
// swap's draws) is common to both.
struct TrialImplementation {
  void (*Measure)(Trial& trial, const Codebook& trainingSet, BestSolution& best);
  void (*Start)(Trial& trial, const Codebook& trainingSet, const BestSolution& best);
  void (*Repair)(Trial& trial, const Codebook& trainingSet, int32_t code);
  void (*Refine)(Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
                 const TrialCancel* cancel);
  double (*Error)(const Trial& trial, const Codebook& trainingSet);
  void (*Accept)(Trial& trial, BestSolution& best);
};

namespace {

const TrialImplementation kPlainTrial = {
    [](Trial&, const Codebook& trainingSet, BestSolution& best) {
      best.Error = AverageErrorForSolution(trainingSet, *best.Codes, *best.Partition, 0);
    },
    [](Trial&, const Codebook&, const BestSolution&) {},
    [](Trial& trial, const Codebook& trainingSet, int32_t code) {
      LocalRepartitioningGeneral(trainingSet, trial.Codes, trial.Partition, code, 0);
      RepartitionDueToNewVectorGeneral(trainingSet, trial.Codes, trial.Partition, code, 0);
    },
    [](Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
       const TrialCancel*) {
      IterateByGLA(trainingSet, trial.Previous, trial.Codes, trial.Partition,
                   trial.CodeVectorChanged, trial.ChangedCodeVectors, iterations, startTime);
    },
    [](const Trial& trial, const Codebook& trainingSet) {
      return AverageErrorForSolution(trainingSet, trial.Codes, trial.Partition, 0);
    },
    [](Trial&, BestSolution&) {},
};

const TrialImplementation kFastTrial = {
    [](Trial& trial, const Codebook& trainingSet, BestSolution& best) {
      ChooseDistanceKernel(trial.Fast, trainingSet, *best.Codes);
      const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
      if (best.Distance == nullptr) best.Distance = allocatearray<int64_t>(n, "ls", __LINE__);
      KeepDistances(trainingSet, *best.Codes, *best.Partition, best.Distance);
      best.Error = ErrorOfDistances(trainingSet, best.Distance);
    },
    [](Trial& trial, const Codebook& trainingSet, const BestSolution& best) {
      std::memcpy(trial.Fast.Distance, best.Distance,
                  sizeof(int64_t) * static_cast<std::size_t>(trainingSet.BookSize));
    },
    [](Trial& trial, const Codebook& trainingSet, int32_t code) {
      if (trial.Fast.Narrow) {
        RepairAfterSwap<true>(trainingSet, trial.Codes, trial.Partition, code, trial.Fast);
      } else {
        RepairAfterSwap<false>(trainingSet, trial.Codes, trial.Partition, code, trial.Fast);
      }
    },
    [](Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
       const TrialCancel* cancel) {
      RunGLAIterations(trainingSet, trial.Previous, trial.Codes, trial.Partition,
                       trial.CodeVectorChanged, trial.ChangedCodeVectors, iterations, startTime,
                       &trial.Refill, cancel, [&](int32_t changed) {
                         FastPartitionStep(trainingSet, trial.Codes, trial.Partition,
                                           trial.CodeVectorChanged, trial.ChangedCodeVectors,
                                           changed, trial.Fast, cancel);
                       });
    },
    [](const Trial& trial, const Codebook& trainingSet) {
      return ErrorOfDistances(trainingSet, trial.Fast.Distance);
    },
    [](Trial& trial, BestSolution& best) { std::swap(best.Distance, trial.Fast.Distance); },
};

}  // namespace

void UsePlainTrialsForTesting(bool plain) {
  PlainTrials = plain;
}

bool PlainTrialsInUse() {
  return PlainTrials;
}

int32_t CentroidStep(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                     Partitioning& partitioning, int32_t* CodeVectorChanged,
                     int32_t* ChangedCodeVectors, const RefillScratch* scratch) {
  const int32_t dimension = CodebookDimension(trainingSet);
  CopyCodebook(codebook, previousCodebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  if (scratch != nullptr) {
    FillEmptyPartitions(trainingSet, codebook, partitioning, scratch->Candidates, scratch->Weights);
  } else {
    FillEmptyPartitions(trainingSet, codebook, partitioning);
  }
  int32_t changed = 0;
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    if (CompareVectors(codebook.Book[i].Vector, previousCodebook.Book[i].Vector, dimension) != 0) {
      CodeVectorChanged[i] = 1;
      ChangedCodeVectors[changed++] = i;
    } else {
      CodeVectorChanged[i] = 0;
    }
  }
  return changed;
}

void IterateByGLA(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                  Partitioning& partitioning, int32_t* CodeVectorChanged,
                  int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime) {
  RunGLAIterations(trainingSet, previousCodebook, codebook, partitioning, CodeVectorChanged,
                   ChangedCodeVectors, maxIterations, startTime, nullptr, nullptr,
                   [&](int32_t changed) {
                     PlainPartitionStep(trainingSet, codebook, partitioning, CodeVectorChanged,
                                        ChangedCodeVectors, changed);
                   });
}

void KeepDistances(const Codebook& trainingSet, const Codebook& codebook,
                   const Partitioning& partitioning, int64_t* distance) {
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t p = partitioning.Map[t];
    assert(p >= 0 && p < codebook.BookSize);
    distance[t] = distkernel::SquaredDistanceFast(
        codebook.Book[p].Vector, trainingSet.Book[t].Vector, dimension, distkernel::kLargest);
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

// ---- The interface ------------------------------------------------------------------------------

void CreateTrial(Trial& trial, TrialKind kind, const Codebook& trainingSet, int32_t capacity) {
  const int32_t room = capacity > 0 ? capacity : 1;
  trial.Implementation = kind == TrialKind::kFast ? &kFastTrial : &kPlainTrial;
  CreateNewCodebook(trial.Codes, capacity, trainingSet);
  CreateNewCodebook(trial.Previous, capacity, trainingSet);
  CreateNewPartitioning(trial.Partition, trainingSet, capacity);
  trial.CodeVectorChanged = allocatearray<int32_t>(room, "ls", __LINE__);
  trial.ChangedCodeVectors = allocatearray<int32_t>(room, "ls", __LINE__);
  trial.Refill.Candidates =
      allocatearray<int32_t>(static_cast<std::size_t>(room) + 1, "ls", __LINE__);
  trial.Refill.Weights =
      allocatearray<__int128>(static_cast<std::size_t>(room) + 1, "ls", __LINE__);
  trial.Fast = FastTrial{};
  if (kind == TrialKind::kFast) CreateFastTrial(trial.Fast, trainingSet, room);
}

void FreeTrial(Trial& trial) {
  FreeCodebook(trial.Codes);
  FreeCodebook(trial.Previous);
  FreePartitioning(trial.Partition);
  deallocate(trial.CodeVectorChanged);
  deallocate(trial.ChangedCodeVectors);
  deallocate(trial.Refill.Candidates);
  deallocate(trial.Refill.Weights);
  trial.Refill = RefillScratch{};
  if (trial.Implementation == &kFastTrial) FreeFastTrial(trial.Fast);
  trial.Implementation = nullptr;
}

void FreeBestSolution(BestSolution& best) {
  deallocate(best.Distance);
  best.Distance = nullptr;
}

void MeasureBest(Trial& trial, const Codebook& trainingSet, BestSolution& best) {
  trial.Implementation->Measure(trial, trainingSet, best);
}

void MeasureLike(Trial& trial, const Trial& model) {
  trial.Fast.Narrow = model.Fast.Narrow;
}

bool RunsOnWorkers(const Trial& trial) {
  return trial.Implementation == &kFastTrial;
}

void StartTrial(Trial& trial, const Codebook& trainingSet, const BestSolution& best) {
  CopyCodebook(*best.Codes, trial.Codes);
  CopyPartitioning(*best.Partition, trial.Partition);
  trial.Implementation->Start(trial, trainingSet, best);
}

void SwapInTrial(Trial& trial, const Codebook& trainingSet, const SwapDraw& draw) {
  if (!draw.Made) return;
  CopyVector(trainingSet.Book[draw.Vector].Vector, trial.Codes.Book[draw.Code].Vector,
             CodebookDimension(trial.Codes));
  trial.Codes.Book[draw.Code].Freq = 1;
  trial.Implementation->Repair(trial, trainingSet, draw.Code);
}

void RefineTrial(Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
                 const TrialCancel* cancel) {
  trial.Implementation->Refine(trial, trainingSet, iterations, startTime, cancel);
}

double TrialError(const Trial& trial, const Codebook& trainingSet) {
  return trial.Implementation->Error(trial, trainingSet);
}

void AcceptTrial(Trial& trial, double error, BestSolution& best) {
  CopyCodebook(trial.Codes, *best.Codes);
  CopyPartitioning(trial.Partition, *best.Partition);
  best.Error = error;
  trial.Implementation->Accept(trial, best);
}

}  // namespace lsdetail
