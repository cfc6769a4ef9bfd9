// The checkpoint of the local search: its progress and best solution packed in order.
#include "lscheckpoint.h"

#include <climits>

namespace {
constexpr int64_t kTabuEntries = 10;
}  // namespace

void WriteSearchCheckpoint(Checkpoint& checkpoint, const SearchProgress& progress,
                           const Codebook& codebook, const Partitioning& partitioning) {
  CheckpointState state;
  PutInteger(state, progress.Iteration);
  PutInteger(state, progress.RandomFirst);
  PutInteger(state, progress.RandomSecond);
  PutInteger(state, progress.TabuPointer);
  PutInt32s(state, progress.Tabu, kTabuEntries);
  PutDouble(state, progress.Error);
  PutDouble(state, progress.SecondsSpent);
  PutInteger(state, progress.WallSeconds);
  PutCodebook(state, codebook);
  PutPartitioning(state, partitioning);
  WriteCheckpoint(checkpoint, state);
}

void ReadSearchCheckpoint(Checkpoint& checkpoint, SearchProgress& progress, Codebook& codebook,
                          Partitioning& partitioning) {
  CheckpointState& state = checkpoint.Resume;
  progress.Iteration = static_cast<int32_t>(GetInteger(state, 0, INT32_MAX));
  progress.RandomFirst = static_cast<int32_t>(GetInteger(state, 0, INT32_MAX));
  progress.RandomSecond = static_cast<int32_t>(GetInteger(state, 0, INT32_MAX));
  progress.TabuPointer = static_cast<int32_t>(GetInteger(state, 0, kTabuEntries - 1));
  GetInt32s(state, progress.Tabu, kTabuEntries);
  progress.Error = GetDouble(state);
  progress.SecondsSpent = GetDouble(state);
  progress.WallSeconds = GetInteger(state, 0, INT64_MAX);
  GetCodebook(state, codebook);
  GetPartitioning(state, partitioning);
  if (partitioning.PartitionCount != codebook.BookSize) CheckpointDamaged(state);
  for (const int32_t code : progress.Tabu) {
    if (code < 0 || code >= codebook.BookSize) CheckpointDamaged(state);
  }
  checkpoint.Resuming = false;
}
