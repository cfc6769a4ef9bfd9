// The gla program: its parameter table and its steps in the run outline.
#include "glaprog.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "cbweight.h"
#include "checkpoint.h"
#include "driver.h"
#include "gla.h"
#include "glashare.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "random.h"
#include "sa.h"
#include "sharedrun.h"
#include "workers.h"

namespace glaprog {

ParameterRecord Parameter[kParameterRows] = {
    kSentinelRecord,
    kQuietLevelRecord,
    kOverwriteRecord,
    kSavePartitionRecord,
    {"Codebook size", 'S', 1, kIntegerParameter, 0, 1, 30000, 256, 1, {}, 0},
    {"GLA iterations (max)", 'N', 1, kIntegerParameter, 0, 0, 1000000, 1000, 1, {}, 0},
    {"GLA method",
     'M',
     1,
     kEnumerationParameter,
     0,
     0,
     6,
     kDefaultMethod,
     1,
     {"Full search", "Local", "Wu", "TIE", "Local TIE", "MPS", "Local MPS"},
     0},
    {"Partial distance search", 'D', 1, kIntegerParameter, 0, 0, 1, 1, 1, {}, 0},
    {"Use current distance", 'C', 1, kIntegerParameter, 0, 0, 1, 1, 1, {}, 0},
    {"Snap to training vectors", 'T', 1, kIntegerParameter, 0, 0, 1, 0, 1, {}, 0},
    {"Annealing noise",
     'A',
     1,
     kEnumerationParameter,
     0,
     0,
     3,
     0,
     1,
     {"None", "Code vectors", "Training vectors", "Code and training vectors"},
     0},
    {"Initial temperature", 'A', 2, kIntegerParameter, 0, 0, 1000000, 0, 1, {}, 0},
    {"Cooling type", 'A', 3, kEnumerationParameter, 0, 0, 1, 1, 1, {"Linear", "Proportional"}, 0},
    {"Cooling step", 'A', 4, kIntegerParameter, 0, 1, 1000000, 100, 1, {}, 0},
    {"Random seed (0 = clock)", 'R', 1, kIntegerParameter, 0, 0, 2147483647, 0, 0, {}, 0},
    {"Initial codebook", 'I', 1, kIntegerParameter, 0, 0, 1, 0, 0, {}, 0},
    {"Number of threads",
     'J',
     1,
     kIntegerParameter,
     0,
     0,
     platform::kMaxWorkerThreads,
     0,
     0,
     {},
     0},
    kCheckpointIntervalRecord,
    kSentinelRecord,
};

namespace {

// The last field is the callback that decides which rows are listed, so a new row needs its line
// there as well.
ParameterTable table = {
    Parameter,
    kParameterRows,
    "GLA",
    "Version 0.01",
    "22.12.26",
    "GLA - Generalized Lloyd algorithm with fast nearest-code searches.",
    "<training set> [<initial codebook>] <output codebook>",
    "bridge tmp",
    InitializePrintingConditions,
};

}  // namespace

bool ThreadsGiven = false;
bool CheckpointGiven = false;

void NoteGivenOptions(int argc, const char* const* argv) {
  ThreadsGiven = false;
  CheckpointGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    const int letter = std::toupper(static_cast<unsigned char>(argv[i][1]));
    if (letter == 'J') ThreadsGiven = true;
    if (letter == 'K') CheckpointGiven = true;
  }
}

void UseGlaParameters() {
  SetParameterTable(&table);
}

void InitializePrintingConditions() {
  const bool noise = Parameter[kNoiseTarget].Value != 0;
  SetOutlineRowPrinting(Parameter);
  Parameter[kBookSize].ShallWePrint = 1;
  Parameter[kIterations].ShallWePrint = 1;
  Parameter[kMethod].ShallWePrint = 1;
  Parameter[kPDS].ShallWePrint = 1;
  Parameter[kCurrentDistance].ShallWePrint = 1;
  Parameter[kSnap].ShallWePrint = 1;
  Parameter[kNoiseTarget].ShallWePrint = 1;
  Parameter[kTemperature].ShallWePrint = noise ? 1 : 0;
  Parameter[kCoolingType].ShallWePrint = noise ? 1 : 0;
  Parameter[kCoolingStep].ShallWePrint = noise ? 1 : 0;
  Parameter[kSeed].ShallWePrint = 1;
  Parameter[kInitialCodebook].ShallWePrint = Parameter[kInitialCodebook].Value != 0 ? 1 : 0;
  // Listed only when given, so that the settings of every older command line read as before.
  Parameter[kThreads].ShallWePrint = ThreadsGiven ? 1 : 0;
  Parameter[kCheckpointInterval].ShallWePrint = CheckpointGiven ? 1 : 0;
}

}  // namespace glaprog

namespace {

using glaprog::Parameter;

int32_t Setting(int row) {
  return Parameter[row].Value;
}

}  // namespace

namespace glaprog {

// With an input codebook nothing is drawn from the training set, so the size and the way of
// drawing are hidden. The seed stays listed when noise is on, since the noise still draws from the
// generator. This has to run after InitializePrintingConditions, which would switch the size and
// seed rows on again.
void ShowUsedSettings(const RunRequest& request) {
  if (request.InputCodebookName.empty()) return;
  Parameter[glaprog::kBookSize].ShallWePrint = 0;
  Parameter[glaprog::kInitialCodebook].ShallWePrint = 0;
  if (Setting(glaprog::kNoiseTarget) == 0) Parameter[glaprog::kSeed].ShallWePrint = 0;
}

// The annealing noise of the settings, or nullptr for none; schedule receives it.
SASchedule* NoiseSchedule(SASchedule& schedule) {
  const int32_t noiseTarget = Setting(glaprog::kNoiseTarget);
  const int32_t coolingType = Setting(glaprog::kCoolingType);
  // A linear step is given in hundredths, so the default 100 becomes 1.0; a proportional step is
  // passed unscaled, as 100.0.
  const double coolingStep = coolingType == 0 ? Setting(glaprog::kCoolingStep) / 100.0
                                              : static_cast<double>(Setting(glaprog::kCoolingStep));
  // The noise target is a pair of bits: 1 stands for the code vectors, 2 for the training vectors,
  // and 3 sets both flags. The schedule is filled even for 0, but the caller then gets nullptr.
  // Any other result points to the caller's own object, which has to outlive its use.
  InitializeSASchedule(0, coolingType, coolingStep, Setting(glaprog::kTemperature), noiseTarget & 1,
                       (noiseTarget & 2) != 0 ? 1 : 0, &schedule);
  return noiseTarget != 0 ? &schedule : nullptr;
}

// Refuses unsound engine settings before the outputs are checked and the run starts.
void CheckEngineSettings(const RunRequest& request) {
  SetGLAParameters(request.QuietLevel, Setting(glaprog::kMethod), Setting(glaprog::kPDS),
                   Setting(glaprog::kCurrentDistance), Setting(glaprog::kSnap), 0);
  SASchedule schedule;
  CheckGLASettings(NoiseSchedule(schedule));
  // The snap needs the member of each partition met first in the chain of the whole set, which no
  // share knows.
  if (request.Group != nullptr && request.Group->Processes > 1 && Setting(glaprog::kSnap) == 1) {
    FatalError(
        "ERROR: Snap to training vectors (-T1) needs the whole training set in one process: run "
        "gla, or gla-mpi with one process.\n");
  }
}

// The initial codebook: read from its file, or drawn from the training set (-I: at random in
// proportion to frequency, or spread).
void MakeInitialCodebook(const RunRequest& request, const TrainingSet& trainingSet,
                         Codebook& codebook) {
  // Seeded before the branch, so that a run with a codebook from a file also has a seeded
  // generator for its noise.
  initrandom(Setting(glaprog::kSeed));
  if (!request.InputCodebookName.empty()) {
    ReadCodebook(request.InputCodebookName.c_str(), codebook);
    CheckInputCodebookUsable(codebook, trainingSet, request.InputCodebookName);
    WidenToTrainingSetElements(codebook, trainingSet);
  } else {
    const int32_t bookSize = Setting(glaprog::kBookSize);
    CheckEnoughDistinctVectors(trainingSet, bookSize);
    CreateNewCodebook(codebook, bookSize, trainingSet);
    const bool spread = Setting(glaprog::kInitialCodebook) == 1;
    if (spread) {
      // No code vectors exist yet, so the range is checked for the training set alone; the call at
      // the end repeats it with the codebook.
      CheckDistanceRange(trainingSet, nullptr);
      GenerateSpreadCodebook(trainingSet, codebook);
    } else {
      GenerateRandomCodebook(trainingSet, codebook);
    }
    ClearString(codebook.GenerationMethod);
    AddString(codebook.GenerationMethod, spread ? "Spread" : "Random", kTextFieldSize);
  }
  // A drawn codebook ends up as "Random+GLA" or "Spread+GLA"; one read from a file gets the suffix
  // added to the text it has.
  AddString(codebook.GenerationMethod, "+GLA", kTextFieldSize);
  CheckDistanceRange(trainingSet, &codebook);
}

}  // namespace glaprog

namespace {

using namespace glaprog;

// The initial codebook of a run over shares: made on the leader exactly as in one process, then
// sent to every process with the generator state.  A drawn codebook needs the whole set: the
// leader reads it for the draw and frees it.  The checks of an input codebook look at the set's
// shape and element range only, which a stand-in of two vectors holding the smallest and the
// largest element of the whole set gives them.
void MakeInitialCodebookOverShares(const RunRequest& request, const TrainingSet& share,
                                   Codebook& codebook) {
  const ProcessGroup& group = *request.Group;
  int32_t low = 0;
  int32_t high = 0;
  ElementRangeOverShares(group, share, low, high);
  if (IsLeader(&group)) {
    if (request.InputCodebookName.empty()) {
      TrainingSet whole{};
      ReadCodebook(request.TrainingSetName.c_str(), whole);
      MakeInitialCodebook(request, whole, codebook);
      FreeCodebook(whole);
    } else {
      TrainingSet range{};
      CreateNewCodebook(range, 2, share);
      range.BookSize = low <= high ? 2 : 0;
      const int32_t dimension = CodebookDimension(share);
      for (int32_t k = 0; k < dimension; ++k) {
        range.Book[0].Vector[k] = low;
        range.Book[1].Vector[k] = high;
      }
      MakeInitialCodebook(request, range, codebook);
      range.BookSize = 2;
      FreeCodebook(range);
    }
  }
  BroadcastCodebook(group, codebook, share);
  BroadcastRandomState(group);
}

// Runs the engine from the initial codebook and prints the final error; over shares when the run
// has a group.
void Refine(const RunRequest& request, const TrainingSet& trainingSet, Codebook& codebook,
            Partitioning& partitioning) {
  platform::SetWorkerThreads(Setting(glaprog::kThreads));
  const ShareOfRun shares = {request.Group, request.Share};
  if (request.Group == nullptr) {
    MakeInitialCodebook(request, trainingSet, codebook);
  } else {
    MakeInitialCodebookOverShares(request, trainingSet, codebook);
  }
  SASchedule schedule;
  SASchedule* noise = NoiseSchedule(schedule);
  // The optimal partition of the initial codebook: the starting point of the engine, and the
  // result when no iteration is run.
  CreateNewPartitioning(partitioning, trainingSet, codebook.BookSize);
  double finalError = GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
  const int32_t maxIterations = Setting(glaprog::kIterations);
  double startError = 0.0;
  double endError = 0.0;
  int32_t iterations = 0;
  // The checkpoint belongs to these inputs and the settings that shape the result (the thread
  // count and the interval do not); over shares to every share's records and to their number.
  RunDigest digest = EmptyDigest();
  DigestOptions(digest, "JK");
  DigestCodebook(digest, trainingSet);
  if (request.Group != nullptr) DigestEveryShare(*request.Group, digest);
  if (!request.InputCodebookName.empty()) DigestCodebook(digest, codebook);
  Checkpoint checkpoint;
  BeginCheckpoint(checkpoint, request.OutputCodebookName, digest,
                  Setting(glaprog::kCheckpointInterval), request.QuietLevel,
                  {request.TrainingSetName.c_str(), request.InputCodebookName.c_str()});
  if (request.Group == nullptr) {
    ProgressLine progress;
    BeginProgressLine(progress, "GLA iteration", nullptr);
    SetProgressLimits(progress, maxIterations, true, 0.0, progress.Start);
    SetGLAProgress(&progress);
    GLA(trainingSet, codebook, noise, &partitioning, maxIterations, startError, endError,
        iterations, &checkpoint);
    SetGLAProgress(nullptr);
    ClearProgressLine(progress);
    if (checkpoint.Stopped) EndAtCheckpoint(checkpoint);
  } else {
    // No progress line over shares: the processes of mpirun have no terminal.
    if (maxIterations <= 0) {
      finalError = ErrorOverShares(shares, trainingSet, codebook, partitioning);
    }
    GLAOverShares(shares, trainingSet, codebook, noise, partitioning, maxIterations, startError,
                  endError, iterations, &checkpoint);
    // Every process stopped at the same iteration and ends there.
    if (checkpoint.Stopped) EndAtCheckpoint(checkpoint, request.Group->Finalize);
  }
  if (maxIterations > 0) finalError = endError;
  std::printf("%9.4f\n", PrintableError(finalError, codebook));
  std::fflush(stdout);
}

// A complete run needs its checkpoint no more.
void RemoveFinishedCheckpoint(const RunRequest& request) {
  if (!IsLeader(request.Group)) return;
  RemoveCheckpoint(request.OutputCodebookName, Setting(glaprog::kCheckpointInterval));
}

constexpr ProgramSteps kGlaSteps = {glaprog::UseGlaParameters, ShowUsedSettings,
                                    CheckEngineSettings, Refine, RemoveFinishedCheckpoint};

}  // namespace

int GlaMain(int argc, char** argv) {
  // Has to precede the outline, because InitializePrintingConditions reads ThreadsGiven.
  glaprog::NoteGivenOptions(argc, argv);
  return RunOutline(argc, argv, kGlaSteps, 0);
}

int GlaMainOverShares(int argc, char** argv, const ProcessGroup& group) {
  glaprog::NoteGivenOptions(argc, argv);
  return RunOutline(argc, argv, kGlaSteps, 0, &group);
}
