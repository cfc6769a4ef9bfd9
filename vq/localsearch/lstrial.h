// The trials of the local search.  A trial starts from the best solution, swaps one code vector
// for a training vector, refines the result by a few GLA iterations and is measured; the search
// accepts it into the best solution or drops it.  A trial owns every record it changes (its
// codebook, partitioning, kept distances and bookkeeping); the random generator and the tabu ring
// that the swaps draw from are the search's shared state and stay outside it, so a trial is given
// its draws.
//
// Two implementations stand behind the one interface and give the very same results: the plain
// one, the reference, and the fast one, which keeps distances and rules candidates out exactly
// (see lstrial.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "cb.h"
#include "ls.h"
#include "sumsearch.h"

namespace lsdetail {

// The random draws of one swap: code vector `Code` becomes training vector `Vector`.  Made is
// false when no training vector differs from every code vector; such a swap changes nothing.
struct SwapDraw {
  bool Made;
  int32_t Code;
  int32_t Vector;
  // The training vector's elements when this process does not hold it (a search over shares);
  // null: those of entry Vector.
  const int32_t* Values = nullptr;
};

// The draws of a swap by `method` (kRandomSwap, kTabuSwap; any other makes none), from the
// search's random generator and, for the tabu swap, its ring (see MakeTabuSwap).  The moves of
// the search must have been begun (BeginMoves).
SwapDraw DrawSwap(int method, const Codebook& trainingSet, const Codebook& codebook);

// Makes the swap that was drawn: copies the training vector into the code vector (Freq 1), then
// the plain repair of the partition (LocalRepartitioningGeneral, RepartitionDueToNewVectorGeneral
// with metric 0).  Does nothing for a draw that was not made.
void ApplySwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning,
               const SwapDraw& draw);

// The best solution of a search: what trials start from and are accepted into.  The codebook and
// partitioning belong to the caller; Distance (kept by fast trials only, else null) is the
// squared distance of every training vector to its code vector, Radius (the same) per code
// vector an upper bound of its members' distances, ErrorSum the frequency-weighted sum of the
// distances, and Ranked the members of every partition by decreasing distance (those of code
// vector c from RankStart[c] to RankStart[c + 1], with room for a second ranking, the spare, while
// a new one is made); FreeBestSolution releases the arrays.
struct BestSolution {
  Codebook* Codes;
  Partitioning* Partition;
  int64_t* Distance;
  double Error;  // the average error of the solution, as AverageErrorForSolution gives it
  int64_t* Radius = nullptr;
  __int128 ErrorSum = 0;
  int32_t* Ranked = nullptr;
  int32_t* RankStart = nullptr;
  int32_t* RankedSpare = nullptr;
  int32_t* RankStartSpare = nullptr;
};
void FreeBestSolution(BestSolution& best);

// The records of the steps of a fast trial on several threads (see SpreadTrialSteps): the
// chunks' moves and partial error sums, room for the candidates of every changed partition, and
// per training vector the serial of the last trial in which it joined a partition.  Null
// pointers and Threads 0 while the steps run on one thread.
struct TrialSpread {
  static constexpr int64_t kMaxChunks = 64;
  int32_t Threads;
  int32_t* MoveVector;       // two per training vector
  int32_t* MoveTarget;       // two per training vector
  int32_t* Stamp;            // per training vector
  int32_t Serial;            // of the trial in the record
  int32_t* CandidateRows;    // as many entries as a pair table
  int32_t* CandidateCounts;  // per code vector
  // The work items of a spread walk of the partitions: partition, rank range (or a kind) and
  // where its moves go; room for ItemCapacity.
  int32_t* ItemPartition;
  int32_t* ItemBegin;
  int32_t* ItemEnd;
  int32_t* ItemMoves;
  int64_t* ItemOffset;
  int32_t ItemCapacity;
  int64_t Offset[kMaxChunks];
  int32_t Moves[kMaxChunks];
  __int128 Partial[kMaxChunks];
};

// The fast implementation's records.
struct FastTrial {
  SumOrder Sums;
  // Per training vector, the squared distance to its code vector in the trial (distance kernel,
  // bound the largest value); the fast routines keep it exact.
  int64_t* Distance;
  int32_t* Members;   // the members of the changed partitions during a partition step
  int32_t* RowStart;  // where each changed partition's members start in Members (k + 1 entries)
  // Quarter squared distances between code vectors, rounded down: q(j, c) = |j - c|^2 / 4.  Row r
  // of PairRows holds q from the r-th changed code vector to every code vector; PairColumns holds
  // the same values by code vector, k per code vector.
  int64_t* PairRows;
  int64_t* PairColumns;
  int64_t PairCapacity;  // entries of each pair table
  int64_t* Reach;        // per code vector: its smallest q to a changed (or the new) code vector
  // Per code vector, an upper bound of its members' kept distances (its partition's radius): a
  // partition whose radius is at most its Reach can lose no member, and is not looked at.
  int64_t* Radius;
  // The frequency-weighted sum of the kept distances, brought up to date by every change of one,
  // so that the trial's error needs no pass over the training set.
  __int128 ErrorSum;
  // The best solution's ranking of the members (see BestSolution), copied at the start; per code
  // vector, how many training vectors joined its partition in the trial, and 1 once its code
  // vector moved (or its partition was refilled), after which its ranking no longer holds.
  int32_t* Ranked;
  int32_t* RankStart;
  int32_t* Joined;
  int32_t* Moved;
  int32_t* Candidates;
  int32_t Capacity;  // code vectors
  // Whether every element difference of the search fits the narrow distance kernel.
  bool Narrow;
  // What the partition steps and repairs of this record have done since it was created: the
  // unchanged partitions they had to look at and those the radius test left out, and their
  // members (for the benchmarks; no result depends on them).
  int64_t PartitionsLooked;
  int64_t PartitionsSkipped;
  int64_t MembersLooked;
  int64_t MembersSkipped;
  int64_t PassesByPartition;  // passes that walked the partitions left, not the training set
  TrialSpread Spread;
};

enum class TrialKind { kPlain, kFast };
struct TrialImplementation;

// One trial and the records it owns, all with room for `capacity` code vectors.
struct Trial {
  const TrialImplementation* Implementation;
  Codebook Codes;               // the trial codebook
  Codebook Previous;            // the codebook before the last centroid step
  Partitioning Partition;       // the trial partitioning
  int32_t* CodeVectorChanged;   // per code vector: 1 when it moved in the last centroid step
  int32_t* ChangedCodeVectors;  // the code vectors that moved, in increasing order
  RefillScratch Refill;         // room for the refill of empty partitions
  FastTrial Fast;               // used by the fast implementation only
};
void CreateTrial(Trial& trial, TrialKind kind, const Codebook& trainingSet, int32_t capacity);
// Makes the fast trial run over the shares of `share` (lsshare.h), which must outlive it; its
// start, refinement, error and acceptance are then collective.
void RunTrialOverShares(Trial& trial, TrialShare* share);
void FreeTrial(Trial& trial);

// Measures the best solution once, before the trials: sets best.Error and, for fast trials,
// best.Distance (made on the first call); the fast trial also chooses its distance kernel from the
// training set and this codebook (every later code vector lies within their range).
void MeasureBest(Trial& trial, const Codebook& trainingSet, BestSolution& best);
// Makes the best solution's kept records again (for fast trials) after its codebook and
// partitioning were replaced, leaving best.Error alone.
void RemeasureBest(const Codebook& trainingSet, BestSolution& best);
// Readies a trial created after MeasureBest as that call readied `model` (the kernel choice), so
// that both give the same results; the trial then reads the records that never change during a
// search (the element sums of the training vectors) from `model`, which must outlive it.
void MeasureLike(Trial& trial, const Trial& model);
// The bytes of the records that a trial readied by MeasureLike shares with its model.
uint64_t SharedTrialBytes(const Trial& trial, const Codebook& trainingSet);
// Lets the partition steps of a fast trial (the repair after the swap and those of its GLA
// iterations) decide in chunks on `threads` worker threads (the pool of workers.h, when the trial
// runs outside a chunk and more than one thread is set), with the same results as on one; 0 or 1
// keeps them on one thread.  Allocates the records of the chunks (20 bytes per training vector)
// on the first call with more than one thread; for the plain trials it does nothing.
void SpreadTrialSteps(Trial& trial, const Codebook& trainingSet, int32_t threads);
// Whether trials of this kind may run on the worker threads: the fast ones allocate nothing and
// print nothing below quiet level 5 while they start, swap, refine and measure (given code vectors
// and training vectors without names, whose copies would allocate).  The plain ones, the
// reference, run on the calling thread.
bool RunsOnWorkers(const Trial& trial);
// Makes the trial a copy of the best solution.
void StartTrial(Trial& trial, const Codebook& trainingSet, const BestSolution& best);
// Makes the swap that was drawn in the trial and repairs its partition.
void SwapInTrial(Trial& trial, const Codebook& trainingSet, const SwapDraw& draw);
// How a trial on a worker thread learns that it was given up: once *Generation no longer equals
// Expected, its results will not be used.
struct TrialCancel {
  const std::atomic<uint64_t>* Generation;
  uint64_t Expected;
};
// At most `iterations` GLA iterations on the trial, stopping after one in which no code vector
// moved (IterateByGLA); at quiet level 5 and above each prints "GLA(i):" with the elapsed time.
// With `cancel` given, a fast trial also stops soon after it was given up (within a partition
// step, at the latest after 1024 more training vectors), leaving results that must not be used;
// the plain trials run to their end.
void RefineTrial(Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
                 const TrialCancel* cancel = nullptr);
// The trial's average error, exactly as AverageErrorForSolution gives it with error function 0.
double TrialError(const Trial& trial, const Codebook& trainingSet);
// Makes the trial, whose error is `error`, the best solution.  The kept distances are exchanged,
// not copied: the next start rewrites the trial's; the ranking of the members is made again
// where the trial changed it.
void AcceptTrial(Trial& trial, const Codebook& trainingSet, double error, BestSolution& best);

// The parts of the fast implementation, visible to its tests.
// Fills distance[t] with training vector t's squared distance to its code vector.
void KeepDistances(const Codebook& trainingSet, const Codebook& codebook,
                   const Partitioning& partitioning, int64_t* distance);
// The error per element of the solution whose distances are given, exactly as
// AverageErrorForSolution computes it with error function 0.
double ErrorOfDistances(const Codebook& trainingSet, const int64_t* distance);
// The same from the frequency-weighted sum of the distances.
double ErrorOfSum(const Codebook& trainingSet, __int128 sum);

}  // namespace lsdetail
