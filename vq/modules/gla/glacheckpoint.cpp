// The checkpoint of the GLA engine: the frame's state packed in order.
#include "glacheckpoint.h"

#include <climits>
#include <vector>

#include "checkpointshares.h"

namespace glaengine {

namespace {

// Saves and restores the state of an iteration frame, so that an interrupted run can continue
// after its last completed iteration. PackFrame() and UnpackFrame() walk the same fields in the
// same order, without tags, so a change in one needs the same change in the other.
// CheckpointFrame() is called after a partition step and writes when a write is due or the run is
// stopping; ResumeFrame() fills the frame once, before the first iteration. In a shared run each
// process packs its own state and the leader writes them together.
void PutSum(CheckpointState& state, ErrorSum sum) {
  const auto bits = static_cast<unsigned __int128>(sum);
  PutInteger(state, static_cast<int64_t>(static_cast<uint64_t>(bits)));
  PutInteger(state, static_cast<int64_t>(static_cast<uint64_t>(bits >> 64)));
}

// Reads the low half first, as PutSum() wrote it. A sum of 2^64 + 5 is stored as 5 and then 1, and
// comes back as (1 << 64) | 5.
ErrorSum GetSum(CheckpointState& state) {
  const auto low = static_cast<uint64_t>(GetInteger(state));
  const auto high = static_cast<uint64_t>(GetInteger(state));
  return static_cast<ErrorSum>((static_cast<unsigned __int128>(high) << 64) | low);
}

void PutCounters(CheckpointState& state, const WorkCounters& c) {
  const int64_t values[] = {c.Elements,       c.Distances,  c.ElementsTotal,
                            c.DistancesTotal, c.NearerFreq, c.SavedByZero};
  PutInt64s(state, values, 6);
}

void GetCounters(CheckpointState& state, WorkCounters& c) {
  int64_t values[6];
  GetInt64s(state, values, 6);
  // Filled by position, so the order of the values must match both PutCounters() and the
  // declaration of WorkCounters.
  c = WorkCounters{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// The frame's state as one process holds it.
void PackFrame(CheckpointState& state, const FrameProgress& progress, const Codebook& codebook,
               const Partitioning& partitioning, const GLAWorkspace& workspace,
               const SASchedule* schedule) {
  PutInteger(state, progress.Iterations);
  PutSum(state, progress.Previous);
  PutSum(state, progress.Current);
  PutSum(state, progress.First);
  PutRandomState(state);
  // A run without a schedule still writes a value, which keeps the later fields at the same place.
  PutDouble(state, schedule != nullptr ? schedule->Temperature : 0.0);
  PutCounters(state, Engine.Counters);
  PutCodebook(state, codebook);
  PutPartitioning(state, partitioning);
  const int32_t n = codebook.BookSize;
  // The change set is left out because the next centroid step rebuilds it before a partition step
  // reads it.
  PutInt64s(state, workspace.CurrentDistance, partitioning.TrainingSetSize);
  // Which tables are present depends on the method, so a resumed run must use the same method and
  // codebook size as the one that saved.
  if (workspace.CodeDistance != nullptr) {
    for (int32_t a = 0; a < n; a++) {
      PutInt64s(state, workspace.CodeDistance[a], n + 1);
      PutInt32s(state, workspace.SortedCodes[a], n + 1);
    }
  }
  if (workspace.CodesBySum != nullptr) PutInt32s(state, workspace.CodesBySum, n);
}

void UnpackFrame(CheckpointState& state, Codebook& codebook, Partitioning& partitioning,
                 GLAWorkspace& workspace, SASchedule* schedule, FrameProgress& progress) {
  const int32_t n = codebook.BookSize;
  progress.Iterations = static_cast<int32_t>(GetInteger(state, 0, INT32_MAX));
  progress.Previous = GetSum(state);
  progress.Current = GetSum(state);
  progress.First = GetSum(state);
  GetRandomState(state);
  const double temperature = GetDouble(state);
  if (schedule != nullptr) schedule->Temperature = temperature;
  GetCounters(state, Engine.Counters);
  GetCodebook(state, codebook);
  GetPartitioning(state, partitioning);
  // Checked before the tables are read, since their arrays were allocated for n code vectors.
  if (codebook.BookSize != n || partitioning.PartitionCount != n) CheckpointDamaged(state);
  GetInt64s(state, workspace.CurrentDistance, partitioning.TrainingSetSize);
  if (workspace.CodeDistance != nullptr) {
    for (int32_t a = 0; a < n; a++) {
      GetInt64s(state, workspace.CodeDistance[a], n + 1);
      GetInt32s(state, workspace.SortedCodes[a], n + 1);
      for (int32_t b = 0; b <= n; b++) {
        // The value n is allowed here because rows have n + 1 entries; CodesBySum below accepts 0
        // .. n - 1 only.
        if (workspace.SortedCodes[a][b] < 0 || workspace.SortedCodes[a][b] > n) {
          CheckpointDamaged(state);
        }
      }
    }
  }
  if (workspace.CodesBySum != nullptr) {
    GetInt32s(state, workspace.CodesBySum, n);
    for (int32_t m = 0; m < n; m++) {
      if (workspace.CodesBySum[m] < 0 || workspace.CodesBySum[m] >= n) CheckpointDamaged(state);
    }
  }
  // Bytes left over mean that the state was packed with another layout.
  if (state.ReadAt != state.Bytes.size()) CheckpointDamaged(state);
}

}  // namespace

void CheckpointFrame(Checkpoint* checkpoint, const FrameProgress& progress,
                     const Codebook& codebook, const Partitioning& partitioning,
                     const GLAWorkspace& workspace, const SASchedule* schedule, bool stopping) {
  if (!CheckpointOn(checkpoint)) return;
  const ProcessGroup* group = Engine.Share != nullptr ? Engine.Share->Group : nullptr;
  // Over shares the leader's clock decides, so that every process takes part in the same writes.
  unsigned char due = stopping || CheckpointDue(checkpoint) ? 1 : 0;
  // Replaces each process's own answer with the leader's. If the processes decided differently,
  // some would enter the gathering below while others skipped it.
  if (group != nullptr) group->Broadcast(&due, 1);
  if (due == 0) return;
  CheckpointState state;
  PackFrame(state, progress, codebook, partitioning, workspace, schedule);
  if (group == nullptr) {
    WriteCheckpoint(*checkpoint, state);
  } else {
    CheckpointState all;
    GatherStatesToLeader(*group, state, all);
    if (IsLeader(group)) WriteCheckpoint(*checkpoint, all);
  }
  // Set on each process, not just on the one that writes.
  checkpoint->Stopped = stopping;
}

bool ResumeFrame(Checkpoint* checkpoint, Codebook& codebook, Partitioning& partitioning,
                 GLAWorkspace& workspace, SASchedule* schedule, FrameProgress& progress) {
  if (checkpoint == nullptr || !checkpoint->Resuming) return false;
  if (Engine.Share == nullptr) {
    UnpackFrame(checkpoint->Resume, codebook, partitioning, workspace, schedule, progress);
  } else {
    CheckpointState part = StateOfProcess(checkpoint->Resume, *Engine.Share->Group);
    UnpackFrame(part, codebook, partitioning, workspace, schedule, progress);
    // Needs the partitioning just unpacked, so it has to follow UnpackFrame().
    ResumeBaseOfShares(*Engine.Share, partitioning);
  }
  // The previous codebook of the change detection is the codebook of the last centroid step.
  if (workspace.ChangeSet != nullptr) CopyCodebook(codebook, workspace.PreviousBook);
  // Cleared so that a later frame with the same checkpoint starts normally instead of loading the
  // state again.
  checkpoint->Resuming = false;
  PrintResumed(*checkpoint, progress.Iterations);
  return true;
}

}  // namespace glaengine
