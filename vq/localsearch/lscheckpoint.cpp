// The checkpoint of the local search: its progress and best solution packed in order.
#include "lscheckpoint.h"

#include <climits>

#include "checkpointshares.h"

namespace {
// The length of SearchProgress::Tabu, which is written out in the header; the two must stay equal,
// since this count drives both the write and the read of the array.
constexpr int64_t kTabuEntries = 10;
}  // namespace

// The order of the Put calls is the format: ReadSearchCheckpoint takes the values back by position
// alone, so a field added or moved here must change there too.
void WriteSearchCheckpoint(Checkpoint& checkpoint, const SearchProgress& progress,
                           const Codebook& codebook, const Partitioning& partitioning,
                           const ProcessGroup* group) {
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
  if (group == nullptr) {
    WriteCheckpoint(checkpoint, state);
    return;
  }
  CheckpointState all;
  // Collective, so every process must get here; only the write after it is the leader's alone.
  GatherStatesToLeader(*group, state, all);
  if (IsLeader(group)) WriteCheckpoint(checkpoint, all);
}

void ReadSearchCheckpoint(Checkpoint& checkpoint, SearchProgress& progress, Codebook& codebook,
                          Partitioning& partitioning, const ProcessGroup* group) {
  CheckpointState part;
  if (group != nullptr) part = StateOfProcess(checkpoint.Resume, *group);
  // One process reads straight from Resume; in a group each reads its own part.
  CheckpointState& state = group != nullptr ? part : checkpoint.Resume;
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
  // These checks wait for the codebook, because the tabu codes come before it and their limit is
  // its size: with BookSize 256, code 255 passes and 256 is damage.
  if (partitioning.PartitionCount != codebook.BookSize) CheckpointDamaged(state);
  for (const int32_t code : progress.Tabu) {
    if (code < 0 || code >= codebook.BookSize) CheckpointDamaged(state);
  }
  checkpoint.Resuming = false;
}
