// The gla program: refines a codebook for a training set with the GLA engine, from an initial
// codebook file or from code vectors drawn at random from the training set, and writes the sorted
// result (and on request the partitioning).  GlaMain() runs the program's steps in the run outline
// that tovek shares (driver.h).
//
//   gla [options] <training set> [<initial codebook>] <output codebook>
#pragma once

#include <cstdint>

#include "driver.h"
#include "param.h"
#include "procgroup.h"
#include "sa.h"

namespace glaprog {

// Rows of the table; rows 1 to 3 are those of the run outline.
inline constexpr int kQuietLevel = kQuietLevelRow;
inline constexpr int kOverwrite = kOverwriteRow;
inline constexpr int kSavePartition = kSavePartitionRow;
inline constexpr int kBookSize = 4;
inline constexpr int kIterations = 5;
inline constexpr int kMethod = 6;
inline constexpr int kPDS = 7;
inline constexpr int kCurrentDistance = 8;
inline constexpr int kSnap = 9;
inline constexpr int kNoiseTarget = 10;
inline constexpr int kTemperature = 11;
inline constexpr int kCoolingType = 12;
inline constexpr int kCoolingStep = 13;
inline constexpr int kSeed = 14;
inline constexpr int kInitialCodebook = 15;     // listed only when not 0 and drawn
inline constexpr int kThreads = 16;             // 0: every processor the process may use
inline constexpr int kCheckpointInterval = 17;  // listed only when given
inline constexpr int kParameterRows = 19;

// The method used when -M is not given: the fastest on the bundled sample data.
inline constexpr int32_t kDefaultMethod = 6;

extern ParameterRecord Parameter[kParameterRows];

// Whether -J and -K stand on the command line of the run (set by NoteGivenOptions from argv).
extern bool ThreadsGiven;
extern bool CheckpointGiven;
void NoteGivenOptions(int argc, const char* const* argv);

void UseGlaParameters();
void InitializePrintingConditions();

// The steps of the run:
// The codebook size and the seed are shown only where they are used.
void ShowUsedSettings(const RunRequest& request);
// The annealing noise of the settings, or nullptr for none; schedule receives it.
SASchedule* NoiseSchedule(SASchedule& schedule);
// Refuses unsound engine settings before the outputs are checked and the run starts (over more
// than one share also the snap to training vectors).
void CheckEngineSettings(const RunRequest& request);
// The initial codebook: read from its file, or drawn at random from the training set (the
// generator seeded from the settings first).
void MakeInitialCodebook(const RunRequest& request, const TrainingSet& trainingSet,
                         Codebook& codebook);

}  // namespace glaprog

// The gla program.
int GlaMain(int argc, char** argv);
// The same run over the shares of a group of processes (gla-mpi): the same outline, steps and
// outputs (sharedrun.h, glashare.h).
int GlaMainOverShares(int argc, char** argv, const ProcessGroup& group);
