// GLA engine, public entry: refines a codebook for a training set by iterations of the generalized
// Lloyd algorithm (centroid step, then nearest-code partition step) until the error stops falling
// or an iteration limit is reached.  Seven methods of the partition step are available, all of
// which find a nearest code vector for the squared Euclidean distance when current distances are
// used and the training vectors carry no noise; they differ in how much work the search costs and,
// among equally near code vectors, in which one they choose.
//
// Optional simulated-annealing noise (sa.h) can be added to the code vectors after each centroid
// step, to the training vectors during the search, or both.
//
// Configure once with SetGLAParameters, then run with GLA.  The engine's internals are private to
// its folder (glaengine.h); only the gla programs (gla, gla-mpi), the tests, the benchmarks and the
// fuzz targets link the engine.  The run over the shares of several processes: glashare.h.
#pragma once

#include <cstdint>

#include "cb.h"
#include "checkpoint.h"
#include "progress.h"
#include "sa.h"

// The methods of the partition step, by the number that selects them (-M of the gla program).
enum class GLAMethod : int32_t {
  kFullSearch = 0,  // every code vector
  kLocal = 1,       // only the code vectors that moved, where that suffices
  kWu = 2,          // Wu's intersection of candidate balls
  kTIE = 3,         // triangle-inequality elimination
  kLocalTIE = 4,    // triangle-inequality elimination among the code vectors that moved
  kMPS = 5,         // mean-ordered partial search
  kLocalMPS = 6,    // mean-ordered partial search among the code vectors that moved
};
inline constexpr int32_t kGLAMethodCount = 7;

// The method's name as the gla program lists it ("Full search", "Local", "Wu", "TIE", "Local TIE",
// "MPS", "Local MPS").  method must be one of the seven.
const char* GLAMethodName(GLAMethod method);

// Stores the settings of every later GLA run.  GLAMethod is a method number (an unknown one is
// refused by GLA), UsePDS 1 for the partial-distance stop and 0 for full sums (another value is
// refused by GLA).  errorfunction is one of the error-function codes of the codebook module (0, 1,
// 11, 12); an unknown code ends the program.
void SetGLAParameters(int32_t QuietLevel, int32_t GLAMethod, int32_t UsePDS,
                      int32_t UseCurrentDistance, int32_t SnapToTrainingVectors,
                      int32_t errorfunction);

// The progress line that the following runs keep up to date after every iteration (begun and
// owned by the caller, progress.h), or null for none.
void SetGLAProgress(ProgressLine* line);

// Refuses, with an "ERROR: ..." message and status -1, the combinations that could not run
// soundly: a local method (1, 4, 6) or the TIE method 3 without current distances, and a noise
// schedule that can never cool below 0.5 (the run would never end).  GLA makes this check itself;
// a program can call it early to refuse bad settings before any work.
void CheckGLASettings(const SASchedule* schedule);

// Runs the engine.  partitioning may be null (the engine then starts from every training vector in
// partition 0 with a partitioning of its own); schedule may be null (no noise).  A maxIterations
// of 0 or less does nothing but the total line and the frequencies below.  startError is the error
// per element after the first partition step, endError the one at the end, iterations the number
// of iterations done.  On return the Freq of every code vector is the total frequency of its
// partition in the final partitioning (the given one when no iteration runs).  Esc or a first
// Ctrl-C ends the run after the iteration in progress, with a codebook and partitioning that
// belong together; a second Ctrl-C ends the program at once.  An unknown method or UsePDS ends
// the program with status -1.
//
// With a checkpoint that is on (checkpoint.h), the state between two iterations is written
// whenever the interval has passed and when a stop is asked for (checkpoint->Stopped is then set);
// a checkpoint that was read (Resuming) makes the run go on from its state, printing the lines of
// the iterations after it, so that the result is that of the run without the break.
void GLA(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
         Partitioning* partitioning, int32_t maxIterations, double& startError, double& endError,
         int32_t& iterations, Checkpoint* checkpoint = nullptr);

// Whether the last run of GLA ended on Esc or Ctrl-C (on any process of a run over shares) rather
// than at its fixed point or its iteration limit: for a caller that must tell the two apart.
bool GLAStoppedByRequest();
