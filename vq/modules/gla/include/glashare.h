// GLA engine over a training set cut into contiguous shares, one per process of a group
// (procgroup.h): every process runs the engine on its share with the same codebook, and after
// every partition step the partitions' 64-bit sums and frequencies, the 128-bit error, the number
// of vectors that moved and the work counters are summed over the processes as integers.  So the
// codebook, the printed lines and the figures are those of GLA on the whole set, byte for byte,
// for any number of processes (and of threads within each).
//
// What each step does over the shares:
//  - the refill of empty partitions gathers every share's best candidates (with their vectors) on
//    every process and runs the one-process refill (FillEmptyPartitions) on them, which picks as
//    it would over the whole set;
//  - noise on training vectors draws from the generator in the order of the whole set: each
//    process jumps over the draws of the shares before its own, and afterwards to where the whole
//    set's draws end; noise on code vectors is drawn by every process alike;
//  - the work done on the codebook alone (preparations that every process repeats) is counted by
//    the leader only, so the counters of the lines match too;
//  - a stop request (Esc, Ctrl-C) on any process stops all of them after the same iteration.
// Snap to training vectors (-T1) needs the whole set in one process and is not run over shares.
#pragma once

#include <cstdint>

#include "cb.h"
#include "cbfile.h"
#include "checkpoint.h"
#include "procgroup.h"
#include "sa.h"

// This process's part of a run over shares: the group and the records of the whole training set
// that this process holds.
struct ShareOfRun {
  const ProcessGroup* Group;
  RecordShare Records;
};

// GLA (gla.h) over the shares.  share holds this process's records with TotalFreq the whole
// set's; codebook is the same on every process; partitioning is a partitioning of the share into
// codebook.BookSize partitions (its sums those of the share alone).  On return, on every process,
// the codebook (with the frequencies of the whole set's partitions), the three figures and the
// printed lines are those of GLA on the whole set, and partitioning maps the share's vectors as
// the whole set's final partitioning maps them (its sums are the whole set's).  The checkpoint
// (null: none), begun on every process, is written by the leader with every share's state and
// resumed on every process (glacheckpoint.h).
void GLAOverShares(const ShareOfRun& run, const Codebook& share, Codebook& codebook,
                   SASchedule* schedule, Partitioning& partitioning, int32_t maxIterations,
                   double& startError, double& endError, int32_t& iterations,
                   Checkpoint* checkpoint);

// The refill of empty partitions (FillEmptyPartitions) over the shares, as GLAOverShares runs it:
// every share's best candidates, with their vectors, are gathered on every process and the
// one-process refill runs on them, so it picks what it would pick over the whole set.  The
// partitioning's sums are the whole set's on entry and on return; the share's own vectors move
// as the refill of the whole set moves them.  Returns false, doing nothing, when no partition is
// empty (collective only when some is).
bool FillEmptyPartitionsOverShares(const ShareOfRun& run, const Codebook& share, Codebook& codebook,
                                   Partitioning& partitioning);

// The error per element of the whole set for the partitioning of every share (squared Euclidean
// distance, error function 0): the figure GenerateOptimalPartitioningGeneral gives in one
// process, the same on every process.
double ErrorOverShares(const ShareOfRun& run, const Codebook& share, const Codebook& codebook,
                       const Partitioning& partitioning);
