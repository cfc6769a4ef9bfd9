// The nearest-code search by element sums: a training set's element sums and a codebook ordered by
// its sums, from which the nearest code vector of a training vector is found exactly as the scan
// over every code vector finds it, looking at only the code vectors that the sums cannot rule out
// (the walk of sumorder.h).  The local search and the tools that map sets to codebooks use it.
#pragma once

#include <cstdint>

#include "cb.h"

// The element sums of a training set and of a codebook, with the code vectors ordered by their
// sums.  Made once for a training set (the local search makes one per search, the tools one per
// mapping), then ordered again for every codebook searched.
struct SumOrder {
  // Per training vector, in 64 bits, or in 32 in NarrowSums (TrainingSums null) when the set's
  // elements are small enough that every sum fits them; owned unless SharedSums.
  int64_t* TrainingSums;
  int32_t* NarrowSums;
  bool SharedSums;
  int64_t* CodeSums;      // per code vector, for the codebook last ordered
  int32_t* CodesBySum;    // code indices by increasing sum, equal sums by index
  int32_t* ChangedBySum;  // the code vectors marked as changed, in the same order
  int32_t ChangedCount;
  int32_t Capacity;  // room for this many code vectors
};
void CreateSumOrder(SumOrder& order, const Codebook& trainingSet, int32_t maxBookSize);
// Training vector t's element sum.
inline int64_t TrainingSumOf(const SumOrder& order, int32_t t) {
  return order.NarrowSums != nullptr ? order.NarrowSums[t] : order.TrainingSums[t];
}
void FreeSumOrder(SumOrder& order);
// Releases the order's own training sums and reads those of `owner` (made for the same training
// set) instead; the owner must outlive it.  The bytes they take: TrainingSumBytes.
void ShareTrainingSums(SumOrder& order, const SumOrder& owner);
uint64_t TrainingSumBytes(const SumOrder& order, const Codebook& trainingSet);
// Takes the sums of the codebook's code vectors and orders them, and lists in that order those
// whose entry of `changed` (one per code vector, or null for none) is 1; the codebook must fit.
void OrderCodesBySum(SumOrder& order, const Codebook& codebook, const int32_t* changed);
// The nearest code vector to training vector t by squared distance, exactly as FindNearestVector
// (metric 0) finds it from code vector `start`: on equal distances `start` wins, after it the
// lowest index.  Its distance is left in *distance.
int32_t FindNearestVectorBySum(SumOrder& order, const Codebook& trainingSet,
                               const Codebook& codebook, int32_t t, int32_t start,
                               int64_t* distance);
// The same search among the changed code vectors only, from code vector `start` (unchanged) with
// its distance *distance: as the scan of the changed code vectors in index order finds it, which
// replaces the best only when strictly nearer.  Leaves the best distance in *distance.
int32_t FindNearestChangedBySum(SumOrder& order, const Codebook& trainingSet,
                                const Codebook& codebook, int32_t t, int32_t start,
                                int64_t* distance);
