// The GLA engine over MPI: one process per contiguous share of the training set, joined through
// the engine's share seam.  Every process holds its share, the codebook and its partitioning of
// the share; after every partition step the partitions' 64-bit sums and frequencies, the 128-bit
// error and the work counters are summed over the processes as integers, so the run gives the
// bytes of a one-process run whatever the number of processes.
#pragma once

#include <cstdint>

#include "cb.h"
#include "cbfile.h"
#include "glaengine.h"

namespace glashare {

// This process in the run: its rank among Processes and its share of the training set.
struct ShareRun {
  int32_t Rank;
  int32_t Processes;
  RecordShare Share;
};

// Sets up the seam's state for a share of a training set of the given dimension (no partition
// sums yet); Engine.Share stays null until UseSeam.
void BeginShareRun(const ShareRun& run, int32_t dimension);
// Releases what the seam holds.
void EndShareRun();
// The run set by BeginShareRun.
const ShareRun& Run();

// Turns the sums and frequencies of the share's partitions into those of the whole set (on every
// process) and keeps them as the base of the later combined steps.
void CombineWholePartitioning(Partitioning& partitioning);
// The seam for Engine.Share: the partitioning given to the engine must have been combined by
// CombineWholePartitioning.
const glaengine::ShareSeam* Seam();

// Integer sums over the processes, the same result on each.
int64_t SumOverProcesses(int64_t value);
__int128 SumOverProcesses128(__int128 value);
// The smallest and largest element of the share, over all processes (INT32_MAX and INT32_MIN
// when the whole set has no elements).
void ElementRangeOverProcesses(const Codebook& share, int32_t& low, int32_t& high);

// Sends the codebook of rank 0 to every process (every field the run uses, names included);
// on the other processes codebook is a new record shaped like model.
void BroadcastCodebook(Codebook& codebook, const Codebook& model);
// Sends the generator state of rank 0 to every process.
void BroadcastRandomState();

// Rank 0 receives the map of every other share in rank order and hands each to write (the
// share's first index, its map and its length); the others send theirs.
void GatherMapsInOrder(const Partitioning& partitioning,
                       void (*write)(void* context, const int32_t* map, int64_t count),
                       void* context);

// Waits until rank 0 reports that the outputs are in place (status 0): a process must not end
// with success before that.
void AwaitRankZero(int status);

}  // namespace glashare
