// The local search over a training set cut into contiguous shares, one per process of a group
// (glashare.h, ShareOfRun): what a trial does at the points where the whole set counts.  Every
// process runs the same trial on its share with the same codebook; the partitions' sums and
// frequencies are combined before every centroid step and when a trial is accepted, the refill of
// empty partitions runs over the shares, and the 128-bit error sums are added in rank order, so
// every process takes the decisions of the search over the whole set in one process.
//
// A trial's partitioning holds the whole set's sums at the last combination plus the changes its
// share made since (the base and the changes, as the GLA engine over shares keeps them).
#pragma once

#include <cstdint>

#include "cb.h"
#include "glashare.h"

namespace lsdetail {

// A trial's records for the shares: the run, and the whole set's sums and frequencies of every
// partition at the last combination ((dimension + 1) values per code vector, room for Capacity).
struct TrialShare {
  const ShareOfRun* Run;
  int64_t* Base;
  int64_t* Delta;
  int32_t Capacity;
  int32_t Dimension;
};
void CreateTrialShare(TrialShare& share, const ShareOfRun& run, const Codebook& trainingSet,
                      int32_t capacity);
void FreeTrialShare(TrialShare& share);

// Replaces the share's own sums and frequencies in the partitioning by the whole set's
// (collective); the partitioning then holds the base of a search (see above).
void SumPartitionSumsOverShares(const ShareOfRun& run, Partitioning& partitioning);

// Takes the partitioning's sums, which are the whole set's, as the base.
void TakeShareBase(TrialShare& share, const Partitioning& partitioning);

// Adds every share's changes since the base to it: the partitioning then holds the whole set's
// sums, which become the base (collective).
void CombineShareSums(TrialShare& share, Partitioning& partitioning);

// The refill of empty partitions over the shares (FillEmptyPartitionsOverShares) on a
// partitioning that holds the whole set's sums; the base follows it.
void RefillOverShares(TrialShare& share, const Codebook& trainingSet, Codebook& codebook,
                      Partitioning& partitioning);

// The sum over every share of `mine`, added in rank order (collective).
__int128 SumErrorOverShares(const TrialShare& share, __int128 mine);

// The smallest and largest element of the whole set widened by the codebook's (collective; an
// empty share adds nothing).
void WholeElementRange(const TrialShare& share, const Codebook& trainingSet,
                       const Codebook& codebook, int64_t& low, int64_t& high);

}  // namespace lsdetail
