// The checkpoint of the GLA engine: the state of its iteration frame between two iterations, all
// that the next iteration reads (the codebook, the partitioning, the kept distances, the orders
// that later sorts start from, the counters, the noise temperature and the random generator), so
// that a run resumed from it goes on exactly as the run without the break.  A run whose training
// set is shared out over processes (Engine.Share) keeps every share's state in the leader's file.
#pragma once

#include <cstdint>

#include "checkpoint.h"
#include "glaengine.h"

namespace glaengine {

// The frame's own values after an iteration.
struct FrameProgress {
  int32_t Iterations;
  ErrorSum Previous;
  ErrorSum Current;
  ErrorSum First;  // after the first partition step
};

// Writes the state when the checkpoint is due, or whenever `stopping` (the run stops on a
// request; checkpoint->Stopped is then set).  Nothing without a checkpoint that is on.
void CheckpointFrame(Checkpoint* checkpoint, const FrameProgress& progress,
                     const Codebook& codebook, const Partitioning& partitioning,
                     const GLAWorkspace& workspace, const SASchedule* schedule, bool stopping);

// With a checkpoint that was read (Resuming): puts its state into the records, which the frame
// has made and prepared for the run's first partition step, fills `progress` and returns true;
// otherwise returns false and changes nothing.
bool ResumeFrame(Checkpoint* checkpoint, Codebook& codebook, Partitioning& partitioning,
                 GLAWorkspace& workspace, SASchedule* schedule, FrameProgress& progress);

}  // namespace glaengine
