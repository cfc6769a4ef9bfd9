// Nearest-code search, the optimal partition for a codebook, the optimal codebook for a
// partition (centroids), the refill of empty partitions and the local repairs after code vectors
// were replaced.
//
// Main invariant: every search starts from one code vector (a vector's current partition where
// there is one), measured without a bound; each further candidate is measured with the best
// distance so far as the bound and replaces the best only when strictly nearer.  So on ties the
// starting code vector wins, and after it the lowest index.  All partition changes go through
// ChangePartition, so the partitioning is consistent after every single move.
#pragma once

#include <cstdint>

#include "cbdist.h"
#include "cbrecord.h"
#include "partition.h"

// The scan of every nearest-code search here, after its start: from code vector `start` at its
// exact distance startDistance, each other code vector j of the bookSize in index order, measured
// by measure(j, bound) with the best distance so far as the bound, replaces the best only when
// strictly nearer (so the start wins ties, and after it the lowest index); a distance of 0 ends
// the scan, and with neverNegative (no distance below 0) a start at 0 is not scanned past.
// Returns the index found, its distance in `distance`.
template <class Measure>
int32_t ScanForNearestCode(int32_t bookSize, int32_t start, int64_t startDistance,
                           bool neverNegative, int64_t& distance, Measure measure) {
  int64_t best = startDistance;
  int32_t bestIndex = start;
  if (best != 0 || !neverNegative) {
    for (int32_t j = 0; j < bookSize; ++j) {
      if (j == start) continue;
      const int64_t d = measure(j, best);
      if (d < best) {
        best = d;
        bestIndex = j;
        if (d == 0) break;
      }
    }
  }
  distance = best;
  return bestIndex;
}

// The index of the code vector nearest to vector by the metric, the search starting from start
// (0 .. BookSize - 1), with its distance in *distance.
int32_t FindNearestVector(const BookNode& vector, const Codebook& codebook, int64_t* distance,
                          int32_t start, int metric);

// Moves every training vector into the partition of its nearest code vector (each search starting
// from its current partition) and returns the error of the result (AverageErrorForSolution).  An
// unknown error function stops the program with "ERROR: Unknown error function.\n".
double GenerateOptimalPartitioningGeneral(const Codebook& trainingset, const Codebook& codebook,
                                          Partitioning& partitioning, int errorFunction);

// Code entry j becomes the centroid of partition j (PartitionCentroid), for every entry in use;
// the entry of an empty partition keeps its vector and gets Freq 0.
void GenerateOptimalCodebook(const Codebook& trainingset, Codebook& codebook,
                             const Partitioning& partitioning);

// Gives every empty partition (Freq exactly 0) the unused training vector of largest
// frequency-weighted squared distance to its code vector and makes that vector its code vector;
// the partition it left gets its centroid again.  Candidates are taken largest first, equal
// errors in index order; partitions are scanned from 0 upward.
void FillEmptyPartitions(const Codebook& trainingset, Codebook& codebook,
                         Partitioning& partitioning);
// The same in room given by the caller, allocating nothing (for work on several threads):
// candidate and weighted hold at least PartitionCount + 1 entries each.
void FillEmptyPartitions(const Codebook& trainingset, Codebook& codebook,
                         Partitioning& partitioning, int32_t* candidate, __int128* weighted);

// One step of the candidate list of the refill: offers training vector t of frequency-weighted
// error `error` to the list of the `room` largest errors seen so far (candidate and weighted,
// *listed entries, largest first, equal errors in the order offered), which holds room + 1.
inline void OfferRefillCandidate(int32_t t, __int128 error, int32_t room, int32_t* candidate,
                                 __int128* weighted, int32_t* listed) {
  if (*listed == room && error <= weighted[*listed - 1]) return;
  // Behind every listed candidate whose error is equal or greater.
  int32_t at = *listed;
  while (at > 0 && weighted[at - 1] < error) {
    weighted[at] = weighted[at - 1];
    candidate[at] = candidate[at - 1];
    --at;
  }
  weighted[at] = error;
  candidate[at] = t;
  if (*listed < room) ++*listed;
}

// Moves every member of partition index to its nearest code vector (each search starting from
// index).
void LocalRepartitioningGeneral(const Codebook& trainingset, const Codebook& codebook,
                                Partitioning& partitioning, int32_t index, int metric);

// After code vector index was replaced: moves into partition index every training vector that is
// strictly nearer to it than to the code vector of its partition.
void RepartitionDueToNewVectorGeneral(const Codebook& trainingset, const Codebook& codebook,
                                      Partitioning& partitioning, int32_t index, int metric);

// The same for count replaced code vectors (list): each training vector moves to the strictly
// nearest of them that beats its own code vector (the earlier in the list on ties).
void RepartitionDueToNewVectorsGeneral(const Codebook& trainingset, const Codebook& codebook,
                                       Partitioning& partitioning, const int32_t* list,
                                       int32_t count, int metric);
