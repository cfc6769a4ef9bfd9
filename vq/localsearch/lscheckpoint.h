// The checkpoint of the local search: its state after an iteration, as the search on one thread
// has it (the threaded search takes its trials in order and writes the state of the last one it
// took, with the draws that trial's swap left).
#pragma once

#include <cstdint>

#include "cb.h"
#include "checkpoint.h"
#include "procgroup.h"

// The search's own part of the state; the best solution goes beside it.
struct SearchProgress {
  int32_t Iteration;    // the last iteration done
  int32_t RandomFirst;  // the random generator's two words after that iteration's draws
  int32_t RandomSecond;
  int32_t TabuPointer;  // the tabu ring after them
  int32_t Tabu[10];
  double Error;         // the best solution's average error, every bit
  double SecondsSpent;  // of the time limit (SetLSRunLimits), on the steady clock
  int64_t WallSeconds;  // since the search started, for the elapsed times printed
};

// Writes the progress and the best solution (codebook and partitioning) to the checkpoint's file.
// Over shares (a group; null: one process) every process's state, its partitioning that of its
// share, goes to the leader's file (checkpointshares.h); collective.
void WriteSearchCheckpoint(Checkpoint& checkpoint, const SearchProgress& progress,
                           const Codebook& codebook, const Partitioning& partitioning,
                           const ProcessGroup* group = nullptr);

// Reads what WriteSearchCheckpoint wrote from the checkpoint's Resume state into the progress
// and the best solution's records, which have the room of the search that wrote them; a state
// that does not fit them ends the program with the damaged-checkpoint message.
// Over shares each process reads its own state from the file that every process has read.
void ReadSearchCheckpoint(Checkpoint& checkpoint, SearchProgress& progress, Codebook& codebook,
                          Partitioning& partitioning, const ProcessGroup* group = nullptr);
