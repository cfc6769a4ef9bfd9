// The trials of the local search.  A trial starts from the best solution, swaps one code vector
// for a training vector, refines the result by a few GLA iterations and is measured; the search
// accepts it into the best solution or drops it.  A trial owns every record it changes (its
// codebook, partitioning or the changes of the fast one to the best solution's, kept distances and
// bookkeeping); the random generator and the tabu ring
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

// The draws of a swap by `method` (kRandomSwap, kTabuSwap, kErrorWeightedSwap; any other makes
// none), from the random generator and the search's moves, which must have been begun
// (BeginMoves): for the tabu swap its ring (see MakeTabuSwap), for the error-weighted swap its
// weights.
SwapDraw DrawSwap(SearchMoves& moves, int method, const Codebook& trainingSet,
                  const Codebook& codebook);

// Makes the swap that was drawn: copies the training vector into the code vector (Freq 1), then
// the plain repair of the partition (LocalRepartitioningGeneral, RepartitionDueToNewVectorGeneral
// with metric 0).  Does nothing for a draw that was not made.
void ApplySwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning,
               const SwapDraw& draw);

// Squared distances kept per training vector or per entry of a trial: in 32 bits (Narrow) when
// every squared distance of the search is below 2^31, as on the data of the narrow distance
// kernel, else in 64 (Wide); the other one is null.
struct KeptDistances {
  int64_t* Wide = nullptr;
  int32_t* Narrow = nullptr;
};

// The best solution of a search: what trials start from and are accepted into.  The codebook and
// partitioning belong to the caller; Distance (kept by fast trials only, else null) is the
// squared distance of every training vector to its code vector in 64 bits, or in 32 in
// NarrowDistance instead (Distance null) when the fast trial's data are narrow and WideDistances
// was not asked for before MeasureBest (the weights of the error-weighted swap read 64), Radius
// (the same) per code vector an upper bound of its members' distances, ErrorSum the
// frequency-weighted sum of the distances, and Ranked the members of every partition by decreasing
// distance: those of code vector c from RankStart[c] to RankEnd[c], among which may stand vectors
// that have left c since (skipped by their map).  An accepted trial ranks the partitions it changed
// again at RankUsed and on; once that would pass RankCapacity (the training set and an eighth of it
// or 65536, whichever is more, at most 2^31 - 1) the rankings are first packed to the front without
// the vectors that left. FreeBestSolution releases the arrays.
struct BestSolution {
  Codebook* Codes;
  Partitioning* Partition;
  int64_t* Distance;
  double Error;  // the average error of the solution, as AverageErrorForSolution gives it
  int32_t* NarrowDistance = nullptr;
  bool WideDistances = false;
  int64_t* Radius = nullptr;
  __int128 ErrorSum = 0;
  int32_t* Ranked = nullptr;
  int32_t* RankStart = nullptr;
  int32_t* RankEnd = nullptr;
  int32_t RankUsed = 0;
  int32_t RankCapacity = 0;
};
void FreeBestSolution(BestSolution& best);

// The records of the steps of a fast trial on several threads (see SpreadTrialSteps): the
// chunks' moves, room for the candidates of every changed partition, and the chunks' changes of
// the error sum and of the partitions' sums and counts.  Null pointers and Threads 0 while the
// steps run on one thread.
struct TrialSpread {
  static constexpr int64_t kMaxChunks = 64;
  int32_t Threads;
  // The moves of a step, as many as MoveRoom (grown on the calling thread as a step needs it):
  // the training vector, its partition and kept distance after the step, and its entry among
  // the trial's changes when the step began (-1: none).
  int32_t* MoveVector;
  int32_t* MoveTarget;
  KeptDistances MoveDistance;
  int32_t* MoveEntry;
  int64_t MoveRoom;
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
  int32_t ChunkItems[kMaxChunks + 1];  // the first work item of each chunk of a spread walk
  // Per chunk: the change of the error sum, and (when ChunkSums is not null) the changes of the
  // partitions' element sums (Capacity x dimension), frequencies and counts, for the partitions
  // listed in ChunkTouched (ChunkMarked flags them).
  __int128 ChunkError[kMaxChunks];
  int64_t* ChunkSums;
  int64_t* ChunkFreq;
  int32_t* ChunkCount;
  int32_t* ChunkTouched;
  uint8_t* ChunkMarked;
  int32_t ChunkTouchedCount[kMaxChunks];
  // Per chunk its largest kept distance per partition (Capacity each, 0 between steps; null when
  // they would take much room), and how many entries it makes.
  int64_t* ChunkRadius;
  int32_t Fresh[kMaxChunks];
};

// What a fast trial changed in the best solution, as an overlay on it: an entry per training
// vector whose partition or kept distance differs from the best solution's, found through a
// table of slots hashed by the vector's index (-1: free), and a bit per training vector that
// tells whether it has one.  Once the room is a training set's worth (Limit), the table is direct:
// the entry of a training vector is the vector itself, with neither slots nor a vector per entry
// (its entries are found from the bits, in the order of the training vectors).  Every other
// vector reads its partition and distance from the best solution.  The entries of the vectors
// that joined a partition other than their partition in the best solution are linked per
// partition.  Room entries fit; a trial that needs more grows the records when it may allocate
// (GrowsRecords), else it stops as given up, marked Overflowed.
struct TrialChanges {
  uint64_t* Touched;       // a bit per training vector: it has an entry
  int32_t Words;           // of Touched
  int32_t* Slots;          // SlotMask + 1 slots, each an entry index; null when Direct
  int32_t SlotMask;        // the slots less one, a power of two less one
  bool Direct;             // entry t is training vector t's
  int32_t* Vector;         // per entry: the training vector; null when Direct
  int32_t* Partition;      // per entry: its partition in the trial
  KeptDistances Distance;  // per entry: its kept distance in the trial
  int32_t* JoinNext;       // per entry: the next that joined the same partition, -1 at the end
  int32_t* JoinPrev;       // per entry: the one before, -1 for the first
  int32_t* JoinFirst;      // per code vector: the first entry that joined it, -1 for none
  int32_t Entries;
  int32_t Room;   // entries that fit, and members (FastTrial::Members)
  int32_t Limit;  // the most room it grows to: a training set's worth
  bool GrowsRecords;
  bool Overflowed;
};

// The fast implementation's records.
struct FastTrial {
  SumOrder Sums;
  // The best solution that the trial started from; it must not change while the trial runs.
  const BestSolution* Base;
  // The changed partitions and kept distances (the squared distance of a training vector to its
  // code vector in the trial, distance kernel, bound the largest value; kept exact).
  TrialChanges Changes;
  // The members of the changed partitions during a partition step (room for Changes.Room), and
  // where each changed partition's members start (k + 1 entries).
  int32_t* Members;
  int32_t* RowStart;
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
  // Per code vector, how many training vectors joined its partition in the trial (and are in it),
  // and 1 once its code vector moved (or its partition was refilled), after which the best
  // solution's ranking of its members no longer holds.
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

// One trial and the records it owns, all with room for `capacity` code vectors.  A fast trial's
// partitioning holds the partitions' sums and counts only (its Map and chains are null): which
// partition each training vector is in is the best solution's, changed by Fast.Changes (see
// TrialPartitionOf).
struct Trial {
  const TrialImplementation* Implementation;
  Codebook Codes;               // the trial codebook
  Codebook Previous;            // the codebook before the last centroid step
  Partitioning Partition;       // the trial partitioning
  int32_t* CodeVectorChanged;   // per code vector: 1 when it moved in the last centroid step
  int32_t* ChangedCodeVectors;  // the code vectors that moved, in increasing order
  RefillScratch Refill;         // room for the refill of empty partitions
  FastTrial Fast;               // used by the fast implementation only
  int32_t QuietLevel = 0;       // its GLA iterations print a line at 5 and above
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
// iterations) run in chunks on `threads` worker threads (the pool of workers.h, when the trial
// runs outside a chunk and more than one thread is set), with the same results as on one: the
// chunks decide, measure and note the moves with their changes of the error sum and the sums,
// and make the entries of the changes; the calling thread links the moves between partitions.
// 0 or 1 keeps them on one thread and releases the chunks' records.  On the first call with more
// than one thread, gives the records of changes a training set's worth of room (a direct table)
// and allocates the chunks' records (their move lists, 20 bytes per move, 16 with 32-bit kept
// distances, grow as the steps need them); for the plain trials it does nothing.
void SpreadTrialSteps(Trial& trial, const Codebook& trainingSet, int32_t threads);
// The threads of a fast trial's spread steps (1 when they are not spread), and a change of them
// between trials that keeps the chunks' records (a count above 1 only once SpreadTrialSteps made
// them); for the plain trials 1 and nothing.
int32_t TrialStepThreads(const Trial& trial);
void SetTrialStepThreads(Trial& trial, int32_t threads);
// Whether trials of this kind may run on the worker threads: the fast ones print nothing below
// quiet level 5 while they start, swap, refine and measure, and allocate nothing once told so
// (GrowTrialRecords false; given code vectors and training vectors without names, whose copies
// would allocate).  The plain ones, the reference, run on the calling thread.
bool RunsOnWorkers(const Trial& trial);
// Whether a fast trial may enlarge its records of changes when a trial changes more training
// vectors than they hold (only on the thread that allocates): the default.  A trial that may not
// stops as given up once they are full, and TrialOverflowed tells so; run again with growth
// allowed, it gives its true results.  The plain trials hold whole copies and never overflow.
void GrowTrialRecords(Trial& trial, bool grow);
bool TrialOverflowed(const Trial& trial);
// Lets the records of changes of a fast trial hold `entries` training vectors again when they
// grew beyond that (the calling thread, between trials).
void ShrinkTrialRecords(Trial& trial, int32_t entries);
// The room of a fast trial's records of changes that a trial on a worker starts with: a
// sixteenth of the training set, at least 1024 vectors.
int32_t WorkerTrialRoom(const Codebook& trainingSet);
// Makes the trial a copy of the best solution: the code vectors and the partitions' sums and
// counts for a fast trial, which reads everything else from `best` until it is accepted or
// dropped; `best` must not change meanwhile.
void StartTrial(Trial& trial, const Codebook& trainingSet, const BestSolution& best);
// How a trial on a worker thread learns that it was given up: once *Generation no longer equals
// Expected, its results will not be used.
struct TrialCancel {
  const std::atomic<uint64_t>* Generation;
  uint64_t Expected;
};
// Makes the swap that was drawn in the trial and repairs its partition; with `cancel` given, a
// fast trial stops soon after it was given up, as RefineTrial does.
void SwapInTrial(Trial& trial, const Codebook& trainingSet, const SwapDraw& draw,
                 const TrialCancel* cancel = nullptr);
// Training vector t's partition and kept distance in a started trial.
int32_t TrialPartitionOf(const Trial& trial, int32_t t);
int64_t TrialDistanceOf(const Trial& trial, int32_t t);
// How many training vectors the trial changed (partition or kept distance); for the plain trials
// the training set's size (they hold a whole copy).
int32_t TrialChangeCount(const Trial& trial, const Codebook& trainingSet);
// At most `iterations` GLA iterations on the trial, stopping after one in which no code vector
// moved (IterateByGLA); at quiet level 5 and above each prints "GLA(i):" with the elapsed time.
// With `cancel` given, a fast trial also stops soon after it was given up (within a partition
// step, at the latest after 1024 more training vectors), leaving results that must not be used;
// the plain trials run to their end.
void RefineTrial(Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
                 const TrialCancel* cancel = nullptr);
// The trial's average error, exactly as AverageErrorForSolution gives it with error function 0.
double TrialError(const Trial& trial, const Codebook& trainingSet);
// Makes the trial, whose error is `error`, the best solution.  A fast trial's changes are made in
// the best solution's partitioning and kept distances, and the ranking of the members is made
// again where the trial changed it.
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
