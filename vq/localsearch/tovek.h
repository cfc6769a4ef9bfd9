// The tovek program: builds a codebook for a training set by local search.
//
//   tovek [options] <training set> [<initial codebook>] <output codebook>
//
// Its settings live in the parameter table below (one row per option value); TovekMain() runs the
// program's steps (the search) in the run outline that gla shares (driver.h): parse, header,
// checks, training set, search, the sorted codebook and, on request, the partitioning.
#pragma once

#include <cstdint>

#include "driver.h"
#include "param.h"

namespace tovek {

// Rows of the table, in the order every operation walks them.  Rows 0 and 14 are sentinels; rows 1
// to 3 are those of the run outline.
inline constexpr int kQuietLevel = kQuietLevelRow;
inline constexpr int kOverwrite = kOverwriteRow;
inline constexpr int kSavePartition = kSavePartitionRow;
inline constexpr int kCodebookSizeFlag = 4;
inline constexpr int kMinBookSize = 5;
inline constexpr int kMaxBookSize = 6;
inline constexpr int kIterations = 7;
inline constexpr int kSwapMethod = 8;
inline constexpr int kGLAIterations = 9;
inline constexpr int kThreads = 10;             // shown in the settings list only when given
inline constexpr int kSeed = 11;                // the same
inline constexpr int kInitialCodebook = 12;     // shown in the settings list only when not 0
inline constexpr int kCheckpointInterval = 13;  // shown in the settings list only when given
inline constexpr int kParameterRows = 15;

extern ParameterRecord Parameter[kParameterRows];

// Registers tovek's table with the parameter module.
void UseTovekParameters();

// Sets the print flags of the settings list from the parsed values.
void InitializePrintingConditions();

// Notes which of the options shown only when given (-J, -R, -K) stand among the arguments.
void NoteGivenOptions(int argc, const char* const* argv);

}  // namespace tovek

// The whole program run; returns the exit status (0 after a complete run).  Fatal errors end the
// process inside.  A seed other than 0 fixes the seed of the search's random numbers (and is shown
// in the settings list as "Random seed"), as -Rn does; 0 leaves it to -Rn, whose default 0 seeds
// from the clock.  -Jn sets the number of worker threads (0: every processor the process may use).
// -Kn writes a checkpoint every n seconds and resumes from one (checkpoint.h).
int TovekMain(int argc, char** argv, int32_t seed = 0);
// The same run over the shares of a group of processes (tovek-mpi): the same outline, steps and
// outputs.  Every process holds the whole training set for the search and runs it as one process
// does; the share that the outline reads gives the part of the partitioning it hands to the
// writer.  -K is refused.
int TovekMainOverShares(int argc, char** argv, const ProcessGroup& group);
