// The tovek program: its parameter table and its steps in the run outline.
#include "tovek.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cb.h"
#include "checkpoint.h"
#include "driver.h"
#include "glashare.h"
#include "interfc.h"
#include "ls.h"
#include "memctrl.h"
#include "param.h"
#include "progress.h"
#include "sharedraw.h"
#include "sharedrun.h"
#include "workers.h"

namespace tovek {

ParameterRecord Parameter[kParameterRows] = {
    kSentinelRecord,
    kQuietLevelRecord,
    kOverwriteRecord,
    kSavePartitionRecord,
    {"Codebook size", 'S', 0, kFlagParameter, 0, 0, 1, 0, 1, {}, 0},
    {"Book size (min)", 'S', 1, kIntegerParameter, 0, 1, 30000, 256, 1, {}, 0},
    {"Book size (max)", 'S', 2, kIntegerParameter, 0, 0, 30000, 0, 1, {}, 0},
    {"Number of iterations", 'N', 1, kIntegerParameter, 0, 0, 30000, 1, 1, {}, 0},
    {"Swapping method",
     'M',
     1,
     kEnumerationParameter,
     0,
     0,
     4,
     1,
     1,
     {"No swapping", "Random swap", "Deterministic swap", "Tabu swap", "Error-weighted swap"},
     0},
    {"Number of GLA iterations", 'G', 1, kIntegerParameter, 0, 0, 30000, 2, 1, {}, 0},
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
    {"Random seed", 'R', 1, kIntegerParameter, 0, 0, 2147483647, 0, 0, {}, 0},
    {"Initial codebook", 'I', 1, kIntegerParameter, 0, 0, 3, 0, 0, {}, 0},
    kCheckpointIntervalRecord,
    kSentinelRecord,
};

namespace {

// Whether -J, -R and -K stand on the command line of the run.
bool ThreadsGiven = false;
bool SeedGiven = false;
bool CheckpointGiven = false;

// Points at Parameter itself, the same array that Setting reads, and has static lifetime because
// UseTovekParameters hands out its address.
ParameterTable table = {
    Parameter,
    kParameterRows,
    "TOVEK",
    "Version 0.06",
    "5.3.99",
    "LS - Local Search algorithm using Swapping Techniques.",
    "<training set> <codebook>",
    "bridge tmp",
    InitializePrintingConditions,
};

}  // namespace

void UseTovekParameters() {
  SetParameterTable(&table);
}

void InitializePrintingConditions() {
  SetOutlineRowPrinting(Parameter);
  Parameter[kCodebookSizeFlag].ShallWePrint = 0;
  Parameter[kMinBookSize].ShallWePrint = 1;
  Parameter[kMaxBookSize].ShallWePrint = Parameter[kMaxBookSize].Value > 0 ? 1 : 0;
  Parameter[kIterations].ShallWePrint = 1;
  Parameter[kSwapMethod].ShallWePrint = 1;
  Parameter[kGLAIterations].ShallWePrint = Parameter[kGLAIterations].Value > 0 ? 1 : 0;
  Parameter[kThreads].ShallWePrint = ThreadsGiven ? 1 : 0;
  Parameter[kSeed].ShallWePrint = SeedGiven ? 1 : 0;
  Parameter[kInitialCodebook].ShallWePrint = Parameter[kInitialCodebook].Value != 0 ? 1 : 0;
  Parameter[kCheckpointInterval].ShallWePrint = CheckpointGiven ? 1 : 0;
}

void NoteGivenOptions(int argc, const char* const* argv) {
  ThreadsGiven = false;
  SeedGiven = false;
  CheckpointGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    const int letter = std::toupper(static_cast<unsigned char>(argv[i][1]));
    if (letter == 'J') ThreadsGiven = true;
    if (letter == 'R') SeedGiven = true;
    if (letter == 'K') CheckpointGiven = true;
  }
}

}  // namespace tovek

namespace {

using tovek::Parameter;

int32_t Setting(int row) {
  return Parameter[row].Value;
}

// Fixes the codebook size, creates or reads the working codebook, creates its partitioning and
// hands the settings to the search.
void Initialize(const std::string& inputCodebookName, const TrainingSet& trainingSet,
                Codebook& codebook, Partitioning& partitioning) {
  if (Setting(tovek::kMaxBookSize) == 0) {
    SetValue_(tovek::kMaxBookSize, Setting(tovek::kMinBookSize));
  }
  const int32_t minBookSize = Setting(tovek::kMinBookSize);
  const int32_t bookSize = Setting(tovek::kMaxBookSize);
  // An initial codebook keeps its own size: the size check is for a drawn one.  Both errors end
  // the run before the work.
  if (trainingSet.BookSize < bookSize && inputCodebookName.empty()) {
    FatalError("ERROR: Training set size (%i) < requested codebook size (%i).\n",
               trainingSet.BookSize, bookSize);
  }
  if (bookSize < minBookSize) {
    FatalError("ERROR: MaxBookSize (%i) < MinBookSize (%i).\n", bookSize, minBookSize);
  }

  if (!inputCodebookName.empty()) {
    ReadCodebook(inputCodebookName.c_str(), codebook);
    CheckInputCodebookUsable(codebook, trainingSet, inputCodebookName);
    WidenToTrainingSetElements(codebook, trainingSet);
    CheckDistanceRange(trainingSet, &codebook);
    CreateNewPartitioning(partitioning, trainingSet, codebook.BookSize);
    GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
  } else {
    CheckEnoughDistinctVectors(trainingSet, bookSize);
    CheckDistanceRange(trainingSet, nullptr);
    CreateNewCodebook(codebook, bookSize, trainingSet);
    CreateNewPartitioning(partitioning, trainingSet, bookSize);
  }

  SetLSParameters(Setting(tovek::kQuietLevel), Setting(tovek::kSwapMethod),
                  Setting(tovek::kGLAIterations), Setting(tovek::kIterations), minBookSize,
                  bookSize, 0);
}

// Initialize over shares: the same checks on the whole set, each reported once.  A failure that
// every process finds alike is reported by the leader while the others wait to be ended; the
// checks of an input codebook, which the leader reads and sends, look at the set's shape and
// element range only, which a stand-in of two vectors holding the smallest and the largest
// element of the whole set gives them.
void InitializeOverShares(const RunRequest& request, const TrainingSet& share, Codebook& codebook,
                          Partitioning& partitioning) {
  const ProcessGroup& group = *request.Group;
  const bool leader = IsLeader(&group);
  if (Setting(tovek::kMaxBookSize) == 0) {
    SetValue_(tovek::kMaxBookSize, Setting(tovek::kMinBookSize));
  }
  const int32_t minBookSize = Setting(tovek::kMinBookSize);
  const int32_t bookSize = Setting(tovek::kMaxBookSize);
  const bool drawn = request.InputCodebookName.empty();
  if ((request.Share.Total < bookSize && drawn) || bookSize < minBookSize) {
    if (!leader) WaitToBeEnded(group);
    if (drawn && request.Share.Total < bookSize) {
      FatalError("ERROR: Training set size (%i) < requested codebook size (%i).\n",
                 static_cast<int32_t>(request.Share.Total), bookSize);
    }
    FatalError("ERROR: MaxBookSize (%i) < MinBookSize (%i).\n", bookSize, minBookSize);
  }
  int32_t low = 0;
  int32_t high = 0;
  ElementRangeOverShares(group, share, low, high);
  TrainingSet range{};
  CreateNewCodebook(range, 2, share);
  range.BookSize = low <= high ? 2 : 0;
  for (int32_t k = 0; k < CodebookDimension(share); ++k) {
    range.Book[0].Vector[k] = low;
    range.Book[1].Vector[k] = high;
  }
  if (!drawn) {
    if (leader) {
      ReadCodebook(request.InputCodebookName.c_str(), codebook);
      CheckInputCodebookUsable(codebook, range, request.InputCodebookName);
      WidenToTrainingSetElements(codebook, range);
      CheckDistanceRange(range, &codebook);
    }
    BroadcastCodebook(group, codebook, share);
    CreateNewPartitioning(partitioning, share, codebook.BookSize);
    GenerateOptimalPartitioningGeneral(share, codebook, partitioning, 0);
  } else {
    const int32_t distinct = ListDistinctVectorsOverShares(group, share, bookSize, nullptr);
    if (distinct < bookSize) {
      if (!leader) WaitToBeEnded(group);
      FatalError(
          "ERROR: Training set has only %i distinct vectors, fewer than the codebook size "
          "(%i).\n",
          distinct, bookSize);
    }
    if (leader) CheckDistanceRange(range, nullptr);
    CreateNewCodebook(codebook, bookSize, share);
    CreateNewPartitioning(partitioning, share, bookSize);
  }
  range.BookSize = 2;
  FreeCodebook(range);
  SetLSParameters(Setting(tovek::kQuietLevel), Setting(tovek::kSwapMethod),
                  Setting(tovek::kGLAIterations), Setting(tovek::kIterations), minBookSize,
                  bookSize, 0);
}

// Sets the threads of the run before the training set is read, so that the reading and every
// step after it use them.
void CheckRunSettings(const RunRequest& /*request*/) {
  platform::SetWorkerThreads(Setting(tovek::kThreads));
}

// The search's start settings that are not its parameters (Initialize sets those), after the
// threads that CheckRunSettings set before the reading.
void SetSearchStart(const RunRequest& request) {
  SetLSSeed(request.Seed != 0 ? request.Seed : Setting(tovek::kSeed));
  SetLSInitialCodebook(Setting(tovek::kInitialCodebook));
}

// The search with its progress line, on the whole set or (with a share) over the shares; ends
// the program at the checkpoint when a stop request wrote one.  The search watches for Esc and
// Ctrl-C itself and leaves the best solution in either case.
void RunSearch(const RunRequest& request, const TrainingSet& trainingSet, Codebook& codebook,
               Partitioning& partitioning, Checkpoint& checkpoint, const ShareOfRun* share) {
  double bestError = 0.0;
  ProgressLine progress;
  BeginProgressLine(progress, "iteration", nullptr);
  SetLSProgress(&progress);
  IterateByLocalSearch(trainingSet, codebook, partitioning,
                       request.InputCodebookName.empty() ? 0 : 1, &bestError, &checkpoint,
                       request.Group, share);
  SetLSProgress(nullptr);
  if (checkpoint.Stopped) {
    EndAtCheckpoint(checkpoint, request.Group != nullptr ? request.Group->Finalize : nullptr);
  }
}

// The search of the whole set in this process.
void SearchWhole(const RunRequest& request, const TrainingSet& trainingSet, Codebook& codebook,
                 Partitioning& partitioning) {
  Initialize(request.InputCodebookName, trainingSet, codebook, partitioning);
  SetSearchStart(request);
  // The checkpoint belongs to these inputs and the settings that shape the result (the thread
  // count and the interval do not).  Without checkpoints (-K0) the digest is never used, and a
  // large training set is not read through for it.
  RunDigest digest = EmptyDigest();
  if (Setting(tovek::kCheckpointInterval) > 0) {
    DigestOptions(digest, "JK");
    DigestInteger(digest, request.Seed);
    DigestCodebook(digest, trainingSet);
    if (!request.InputCodebookName.empty()) DigestCodebook(digest, codebook);
  }
  Checkpoint checkpoint;
  BeginCheckpoint(checkpoint, request.OutputCodebookName, digest,
                  Setting(tovek::kCheckpointInterval), request.QuietLevel,
                  {request.TrainingSetName.c_str(), request.InputCodebookName.c_str()});
  RunSearch(request, trainingSet, codebook, partitioning, checkpoint, nullptr);
}

// The search over shares: every process runs each trial on its own share (IterateByLocalSearch
// with the share), so the codebook is the one of the search in one process and the partitioning,
// which the outline writes, maps this process's share.
void SearchOverShares(const RunRequest& request, const TrainingSet& share, Codebook& codebook,
                      Partitioning& partitioning) {
  InitializeOverShares(request, share, codebook, partitioning);
  SetSearchStart(request);
  // The checkpoint belongs to every share's records and to their number, besides what it
  // belongs to in one process; the leader writes it with every share's state.  As in one
  // process, without checkpoints (-K0, the same on every process) no digest is made.
  const ProcessGroup& group = *request.Group;
  RunDigest digest = EmptyDigest();
  if (Setting(tovek::kCheckpointInterval) > 0) {
    DigestOptions(digest, "JK");
    DigestInteger(digest, request.Seed);
    DigestCodebook(digest, share);
    DigestEveryShare(group, digest);
    if (!request.InputCodebookName.empty()) DigestCodebook(digest, codebook);
  }
  // The leader meets a checkpoint that does not belong to the run first, and reports it alone;
  // the others, waiting meanwhile, then read the same file.
  Checkpoint checkpoint;
  const auto begin = [&] {
    BeginCheckpoint(checkpoint, request.OutputCodebookName, digest,
                    Setting(tovek::kCheckpointInterval), request.QuietLevel,
                    {request.TrainingSetName.c_str(), request.InputCodebookName.c_str()});
  };
  if (IsLeader(&group)) begin();
  int64_t begun = 0;
  group.SumInt64(&begun, 1);
  if (!IsLeader(&group)) begin();
  const ShareOfRun run = {request.Group, request.Share};
  RunSearch(request, share, codebook, partitioning, checkpoint, &run);
}

// The search of the run, over the shares when the run has a group.
void Search(const RunRequest& request, const TrainingSet& trainingSet, Codebook& codebook,
            Partitioning& partitioning) {
  if (request.Group == nullptr) {
    SearchWhole(request, trainingSet, codebook, partitioning);
    return;
  }
  SearchOverShares(request, trainingSet, codebook, partitioning);
}

// A complete run needs its checkpoint no more.
void RemoveFinishedCheckpoint(const RunRequest& request) {
  RemoveCheckpoint(request.OutputCodebookName, Setting(tovek::kCheckpointInterval));
}

constexpr ProgramSteps kTovekSteps = {tovek::UseTovekParameters, nullptr, CheckRunSettings, Search,
                                      RemoveFinishedCheckpoint};

}  // namespace

int TovekMain(int argc, char** argv, int32_t seed) {
  // Has to run before the outline, because InitializePrintingConditions reads these flags when the
  // settings list is prepared.
  tovek::NoteGivenOptions(argc, argv);
  return RunOutline(argc, argv, kTovekSteps, seed);
}

int TovekMainOverShares(int argc, char** argv, const ProcessGroup& group) {
  tovek::NoteGivenOptions(argc, argv);
  return RunOutline(argc, argv, kTovekSteps, 0, &group);
}
