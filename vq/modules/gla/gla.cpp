// GLA engine: parameters, counters, distance routines, workspace, centroid step with change
// detection, current distances, iteration line, the iteration frame and the entry point.
#include "gla.h"

#include <cinttypes>
#include <cstdio>

#include "distkernel.h"
#include "interfc.h"
#include "memctrl.h"

namespace glaengine {

GLAParameters ModuleParameters = {2, 0, 1, 1, 0};
int32_t errorfunction = 0;
int32_t distancefunction = 0;
DistanceFunction distancef = VectorDistancePDS;

int64_t ksum = 0;
int64_t ndistcalcs = 0;
int64_t ksumtotal = 0;
int64_t ndistcalcstotal = 0;
int64_t Nnearer = 0;
int64_t ndistcalcssavedby0 = 0;

namespace {
constexpr const char* kModule = "gla";

// N of the error per element: dimension x total frequency, in 64 bits.
double ErrorDivisor(const Codebook& trainingSet) {
  return static_cast<double>(static_cast<int64_t>(trainingSet.BlockSizeX) * trainingSet.BlockSizeY *
                             trainingSet.TotalFreq);
}

int TracksChanges() {
  return IsLocalVariant(ModuleParameters.GLAMethod) || ModuleParameters.QuietLevel >= 3;
}
}  // namespace

int IsLocalVariant(int32_t method) {
  return method == 1 || method == 4 || method == 6;
}

// ---- Change set ------------------------------------------------------------------------------

void ChangeSetAdd(ChangeSet& set, int32_t code) {
  if (set.Member[code] == 1) return;
  set.Member[code] = 1;
  set.List[set.Size] = code;
  set.Size++;
}

void ChangeSetClear(ChangeSet& set) {
  for (int32_t k = 0; k < set.Size; k++) set.Member[set.List[k]] = 0;
  set.Size = 0;
}

int32_t ChangeSetAt(const ChangeSet& set, int32_t k) {
  if (k < 0 || k >= set.Size) {
    ErrorMessage("Index (%i) out of CHANGESET size (%i)\n", k, set.Size);
    ExitProcessing(-1);
  }
  return set.List[k];
}

// ---- Distance routines -----------------------------------------------------------------------

// Squares are formed exactly in unsigned 64 bits and the sums saturate at the largest int64
// value, so no element values can wrap a distance; where nothing saturates the sums are exact.
int64_t VectorDistanceTrivial(const int32_t* a, const int32_t* b, int32_t dimension,
                              int64_t /*bound*/, int /*type*/) {
  uint64_t s = 0;
  for (int32_t k = 0; k < dimension; k++) {
    s = distkernel::SaturatingAdd(s, distkernel::SquaredDifference(a[k], b[k]));
  }
  ksum += dimension;
  ndistcalcs++;
  return static_cast<int64_t>(s);
}

int64_t VectorDistancePDS(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound,
                          int /*type*/) {
  uint64_t s = 0;
  int32_t k = 0;
  while (k < dimension) {
    s = distkernel::SaturatingAdd(s, distkernel::SquaredDifference(a[k], b[k]));
    k++;
    if (static_cast<int64_t>(s) >= bound) break;
  }
  ksum += k;
  ndistcalcs++;
  return static_cast<int64_t>(s);
}

// ---- Workspace -------------------------------------------------------------------------------

void InitializeGeneral(const Codebook& trainingSet, const Codebook& codebook,
                       Partitioning* partitioning, Partitioning*& partitioningInUse,
                       GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const int32_t count = trainingSet.BookSize;
  const int32_t method = ModuleParameters.GLAMethod;
  workspace = GLAWorkspace{};

  if (partitioning != nullptr) {
    partitioningInUse = partitioning;
  } else {
    partitioningInUse = allocatearray<Partitioning>(1, kModule, __LINE__);
    CreateNewPartitioning(*partitioningInUse, trainingSet, n);
  }

  if (errorfunction == 0) {
    if (ModuleParameters.UsePDS == 0) {
      distancef = VectorDistanceTrivial;
    } else if (ModuleParameters.UsePDS == 1) {
      distancef = VectorDistancePDS;
    } else {
      ErrorMessage("Unknown UsePDS=%i\n", ModuleParameters.UsePDS);
      ExitProcessing(-1);
    }
  } else {
    distancef = VectorDistance;
  }

  if (TracksChanges()) {
    CreateNewCodebook(workspace.PreviousBook, n, trainingSet);
    CopyCodebook(codebook, workspace.PreviousBook);
    workspace.ChangeSet = allocatearray<ChangeSet>(1, kModule, __LINE__);
    ChangeSet& set = *workspace.ChangeSet;
    set.Member = allocatearray<int32_t>(n, kModule, __LINE__);
    set.List = allocatearray<int32_t>(n, kModule, __LINE__);
    set.Size = 0;
    set.Capacity = n;
    for (int32_t j = 0; j < n; j++) set.Member[j] = 0;
    workspace.ChangedFreq = allocatearray<int32_t>(n, kModule, __LINE__);
    for (int32_t j = 0; j < n; j++) {
      ChangeSetAdd(set, j);
      workspace.ChangedFreq[j] = partitioningInUse->PartitionSums[j].Freq;
    }
    workspace.Nearer = allocatearray<int32_t>(count, kModule, __LINE__);
    for (int32_t i = 0; i < count; i++) workspace.Nearer[i] = 0;
  }

  workspace.CurrentDistance = allocatearray<int64_t>(count, kModule, __LINE__);
  for (int32_t i = 0; i < count; i++) workspace.CurrentDistance[i] = 0;

  if (method == 2 || method == 3 || method == 4) {
    workspace.CodeDistance = allocatearray<int64_t*>(n, kModule, __LINE__);
    workspace.SortedCodes = allocatearray<int32_t*>(n, kModule, __LINE__);
    workspace.SortedChangedCodes = allocatearray<int32_t*>(n, kModule, __LINE__);
    for (int32_t a = 0; a < n; a++) {
      workspace.CodeDistance[a] = allocatearray<int64_t>(n + 1, kModule, __LINE__);
      workspace.SortedCodes[a] = allocatearray<int32_t>(n + 1, kModule, __LINE__);
      workspace.SortedChangedCodes[a] = allocatearray<int32_t>(n + 1, kModule, __LINE__);
    }
  }

  if (method == 5 || method == 6) {
    workspace.CodeSum = allocatearray<int64_t>(n, kModule, __LINE__);
    workspace.CodesBySum = allocatearray<int32_t>(n, kModule, __LINE__);
    workspace.ChangedCodesBySum = allocatearray<int32_t>(n, kModule, __LINE__);
    for (int32_t j = 0; j < n; j++) {
      workspace.CodeSum[j] = 0;
      workspace.CodesBySum[j] = j;
    }
  }
}

void ShutDownGeneral(const Codebook& codebook, const Partitioning* partitioning,
                     Partitioning* partitioningInUse, GLAWorkspace& workspace) {
  if (partitioning == nullptr) {
    FreePartitioning(*partitioningInUse);
    deallocate(partitioningInUse);
  }
  if (workspace.ChangeSet != nullptr) {
    FreeCodebook(workspace.PreviousBook);
    deallocate(workspace.ChangeSet->Member);
    deallocate(workspace.ChangeSet->List);
    deallocate(workspace.ChangeSet);
    deallocate(workspace.ChangedFreq);
    deallocate(workspace.Nearer);
  }
  deallocate(workspace.CurrentDistance);
  if (workspace.CodeDistance != nullptr) {
    for (int32_t a = 0; a < codebook.BookSize; a++) {
      deallocate(workspace.CodeDistance[a]);
      deallocate(workspace.SortedCodes[a]);
      deallocate(workspace.SortedChangedCodes[a]);
    }
    deallocate(workspace.CodeDistance);
    deallocate(workspace.SortedCodes);
    deallocate(workspace.SortedChangedCodes);
  }
  deallocate(workspace.CodeSum);
  deallocate(workspace.CodesBySum);
  deallocate(workspace.ChangedCodesBySum);
  workspace = GLAWorkspace{};
}

// ---- Centroid step ---------------------------------------------------------------------------

void ComputeNewBook(const Codebook& trainingSet, Codebook& codebook, const SASchedule* schedule,
                    Partitioning& partitioning, GLAWorkspace& workspace) {
  const int32_t dimension = CodebookDimension(codebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  FillEmptyPartitions(trainingSet, codebook, partitioning);

  if (ModuleParameters.SnapToTrainingVectors == 1) {
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      // A partition still empty after the refill has nothing to snap to: its code vector stays.
      int32_t chosen = -1;
      int64_t best = MAXDIST;
      for (int32_t t = partitioning.First[j]; t != -1; t = partitioning.Next[t]) {
        const int64_t r = distancef(codebook.Book[j].Vector, trainingSet.Book[t].Vector, dimension,
                                    best, distancefunction);
        if (chosen == -1 || r < best) {  // on ties the member met first stays
          chosen = t;
          best = r;
        }
      }
      if (chosen != -1) CopyNode(&trainingSet.Book[chosen], &codebook.Book[j], dimension);
    }
  }

  if (schedule != nullptr && schedule->NoiseToCodebook != 0) {
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      RandomizeVectorBySA(schedule, &codebook.Book[j], &codebook.Book[j], dimension,
                          codebook.MaxValue);
    }
  }

  if (TracksChanges()) {
    ChangeSet& set = *workspace.ChangeSet;
    ChangeSetClear(set);
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      if (CompareVectors(codebook.Book[j].Vector, workspace.PreviousBook.Book[j].Vector,
                         dimension) != 0) {
        ChangeSetAdd(set, j);
        workspace.ChangedFreq[j] = partitioning.PartitionSums[j].Freq;
      }
    }
    CopyCodebook(codebook, workspace.PreviousBook);
  }
}

// ---- Current distances -----------------------------------------------------------------------

void CalculateCurrentDistances(const Codebook& trainingSet, const Codebook& codebook,
                               const Partitioning& partitioning, GLAWorkspace& workspace,
                               int type) {
  Nnearer = 0;
  if (ModuleParameters.UseCurrentDistance != 1) return;
  const int32_t dimension = CodebookDimension(codebook);
  int64_t* current = workspace.CurrentDistance;
  if (IsLocalVariant(ModuleParameters.GLAMethod)) {
    const ChangeSet& set = *workspace.ChangeSet;
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      const int inSet = set.Member[j] == 1;
      for (int32_t t = partitioning.First[j]; t != -1; t = partitioning.Next[t]) {
        if (!inSet) {
          workspace.Nearer[t] = 0;
          continue;
        }
        const int64_t d = distancef(codebook.Book[j].Vector, trainingSet.Book[t].Vector, dimension,
                                    MAXDIST, type);
        if (d < current[t]) {
          workspace.Nearer[t] = 1;
          Nnearer += trainingSet.Book[t].Freq;
        } else {
          workspace.Nearer[t] = 0;
        }
        current[t] = d;
      }
    }
  } else {
    for (int32_t i = 0; i < trainingSet.BookSize; i++) {
      current[i] = distancef(codebook.Book[partitioning.Map[i]].Vector, trainingSet.Book[i].Vector,
                             dimension, MAXDIST, type);
    }
  }
}

ErrorSum WeightedError(const Codebook& trainingSet, const GLAWorkspace& workspace) {
  ErrorSum sum = 0;
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    sum += static_cast<ErrorSum>(trainingSet.Book[i].Freq) * workspace.CurrentDistance[i];
  }
  return sum;
}

// ---- Iteration line --------------------------------------------------------------------------

void PrintIterationInfo(const Codebook& trainingSet, const Codebook& codebook,
                        const SASchedule* schedule, int32_t iteration, ErrorSum previous,
                        ErrorSum current, int32_t changed, const GLAWorkspace& workspace) {
  const double N = ErrorDivisor(trainingSet);
  const double err = PrintableError(static_cast<double>(current) / N, codebook);
  const double derr = previous == kNoErrorYet
                          ? 9999.9999
                          : PrintableError(static_cast<double>(previous - current) / N, codebook);
  std::printf("Iter= %3i ERR= %9.4f dERR= %9.4f ", iteration, err, derr);
  if (NoiseIsActive(schedule)) std::printf(" temper.= %8.4f ", schedule->Temperature);
  if (ModuleParameters.QuietLevel >= 3) {
    const ChangeSet& set = *workspace.ChangeSet;
    int64_t nc = 0;
    for (int32_t k = 0; k < set.Size; k++) nc += workspace.ChangedFreq[ChangeSetAt(set, k)];
    std::printf("Mc/Nc/Nn/Nr= %3i %4" PRId64 " %4" PRId64 " %4i ", set.Size, nc, Nnearer, changed);
    ksumtotal += ksum;
    ndistcalcstotal += ndistcalcs;
    if (ndistcalcs > 0 && ndistcalcstotal > 0) {
      std::printf("#d= %7.0f %7.0f %5.2f %7.0f %7.0f %5.2f ", static_cast<double>(ndistcalcs),
                  static_cast<double>(ksum),
                  static_cast<double>(ksum) / static_cast<double>(ndistcalcs),
                  static_cast<double>(ndistcalcstotal), static_cast<double>(ksumtotal),
                  static_cast<double>(ksumtotal) / static_cast<double>(ndistcalcstotal));
    }
    std::printf("%7" PRId64 " ", ndistcalcssavedby0);
  }
  ksum = 0;
  ndistcalcs = 0;
  ndistcalcssavedby0 = 0;
  std::printf("\n");
  std::fflush(stdout);
}

// ---- Search vectors --------------------------------------------------------------------------

void BeginSearchVectors(SearchVectors& search, const Codebook& trainingSet,
                        const SASchedule* schedule) {
  search.TrainingSet = &trainingSet;
  search.Schedule = schedule;
  search.Noisy = schedule != nullptr && schedule->NoiseToTrainingSet != 0;
  search.Scratch = BookNode{};
  if (search.Noisy) CreateEmptyNode(&search.Scratch, CodebookDimension(trainingSet));
}

const int32_t* SearchVector(SearchVectors& search, int32_t i) {
  const Codebook& trainingSet = *search.TrainingSet;
  if (!search.Noisy) return trainingSet.Book[i].Vector;
  RandomizeVectorBySA(search.Schedule, &trainingSet.Book[i], &search.Scratch,
                      CodebookDimension(trainingSet), trainingSet.MaxValue);
  return search.Scratch.Vector;
}

void EndSearchVectors(SearchVectors& search) {
  if (search.Noisy) FreeNode(&search.Scratch);
  search.Noisy = 0;
}

// ---- Iteration frame -------------------------------------------------------------------------

void TakeFrequenciesOfPartitions(const Partitioning& partitioning, Codebook& codebook) {
  for (int32_t j = 0; j < codebook.BookSize; j++) {
    codebook.Book[j].Freq = partitioning.PartitionSums[j].Freq;
  }
}

void RunGLAFrame(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                 Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                 double& startError, double& endError, int32_t& iterations, PrepareRoutine prepare,
                 PartitionStep step) {
  ErrorSum previous = kNoErrorYet;
  iterations = 0;
  prepare(codebook, workspace, 1);
  int32_t changed = step(trainingSet, codebook, schedule, partitioning, workspace, 1);
  ErrorSum current = WeightedError(trainingSet, workspace);
  const ErrorSum first = current;
  if (ModuleParameters.QuietLevel >= 2) {
    PrintIterationInfo(trainingSet, codebook, schedule, 0, previous, current, changed, workspace);
  }
  // Esc or a first Ctrl-C ends the run after the partition step in progress, so that the codebook
  // and the partition left behind still belong together.
  bool stopRequested = ExitRequested() != 0;
  while (!stopRequested && ((current < previous && iterations < maxIterations) ||
                            (NoiseIsActive(schedule) && schedule->Temperature >= 0.5))) {
    ComputeNewBook(trainingSet, codebook, schedule, partitioning, workspace);
    prepare(codebook, workspace, 0);
    changed = step(trainingSet, codebook, schedule, partitioning, workspace, 0);
    previous = current;
    current = WeightedError(trainingSet, workspace);
    DecreaseTemperature(schedule);
    iterations++;
    if (ModuleParameters.QuietLevel >= 2) {
      PrintIterationInfo(trainingSet, codebook, schedule, iterations, previous, current, changed,
                         workspace);
    }
    stopRequested = ExitRequested() != 0;
  }
  const double N = ErrorDivisor(trainingSet);
  startError = static_cast<double>(first) / N;
  endError = static_cast<double>(current) / N;
}

}  // namespace glaengine

// ---- Interface -------------------------------------------------------------------------------

using namespace glaengine;

void SetGLAParameters(int32_t QuietLevel, int32_t GLAMethod, int32_t UsePDS,
                      int32_t UseCurrentDistance, int32_t SnapToTrainingVectors,
                      int32_t errorFunction) {
  ModuleParameters.QuietLevel = QuietLevel;
  ModuleParameters.GLAMethod = GLAMethod;
  ModuleParameters.UsePDS = UsePDS;
  ModuleParameters.UseCurrentDistance = UseCurrentDistance;
  ModuleParameters.SnapToTrainingVectors = SnapToTrainingVectors;
  errorfunction = errorFunction;
  distancefunction = DistType(errorFunction);
}

void CheckGLASettings(const SASchedule* schedule) {
  const int32_t method = ModuleParameters.GLAMethod;
  if ((IsLocalVariant(method) || method == 3) && ModuleParameters.UseCurrentDistance != 1) {
    ErrorMessage("ERROR: GLA method %i needs current distances (use current distance 1, was %i).\n",
                 method, ModuleParameters.UseCurrentDistance);
    ExitProcessing(-1);
  }
  if (NoiseIsActive(schedule) && ((schedule->CoolingType != 0 && schedule->CoolingType != 1) ||
                                  !(schedule->CoolingStep > 0))) {
    ErrorMessage(
        "ERROR: The noise schedule never cools down (cooling type %i, cooling step %g); use "
        "cooling type 0 or 1 with a positive step.\n",
        schedule->CoolingType, schedule->CoolingStep);
    ExitProcessing(-1);
  }
}

void GLA(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
         Partitioning* partitioning, int32_t maxIterations, double& startError, double& endError,
         int32_t& iterations) {
  if (maxIterations > 0) {
    CheckGLASettings(schedule);
    Partitioning* inUse = nullptr;
    GLAWorkspace workspace;
    InitializeGeneral(trainingSet, codebook, partitioning, inUse, workspace);
    static const RunRoutine kRunRoutines[kGLAMethodCount] = {
        RunGLAFullSearch, RunGLALocal, RunGLAWu,      RunGLATIE,
        RunGLALocalTIE,   RunGLAMPS,   RunGLALocalMPS};
    const int32_t method = ModuleParameters.GLAMethod;
    if (method < 0 || method >= kGLAMethodCount) {
      ErrorMessage("Unknown GLAMethod=%i\n", method);
      ExitProcessing(-1);
    }
    BeginExitRequestWatch();
    kRunRoutines[method](trainingSet, codebook, schedule, *inUse, workspace, maxIterations,
                         startError, endError, iterations);
    EndExitRequestWatch();
    // The centroid step set the frequencies of the partition before the last partition step.
    TakeFrequenciesOfPartitions(*inUse, codebook);
    ShutDownGeneral(codebook, partitioning, inUse, workspace);
  } else if (partitioning != nullptr) {
    TakeFrequenciesOfPartitions(*partitioning, codebook);
  }
  if (ModuleParameters.QuietLevel >= 3) {
    const double total = static_cast<double>(ndistcalcstotal);
    const double squares = static_cast<double>(ksumtotal);
    std::printf("Total #d= %7.0f #sq= %7.0f avg= %5.2f\n", total, squares,
                ndistcalcstotal == 0 ? 0.0 : squares / total);
    std::fflush(stdout);
  }
}
