// The gla program driver and its parameter table.
#include "glaprog.h"

#include <cstdio>
#include <string>

#include "cb.h"
#include "cbdraw.h"
#include "driver.h"
#include "gla.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "random.h"
#include "sa.h"

namespace glaprog {

ParameterRecord Parameter[kParameterRows] = {
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
    {"Quiet level", 'Q', 1, kIntegerParameter, 0, 0, 99, 2, 0, {}, 0},
    {"Overwrite existing file", 'O', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0},
    {"Save partition file", 'P', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0},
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
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
};

namespace {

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

void UseGlaParameters() {
  SetParameterTable(&table);
}

void InitializePrintingConditions() {
  const bool noise = Parameter[kNoiseTarget].Value != 0;
  Parameter[kQuietLevel].ShallWePrint = 0;
  Parameter[kOverwrite].ShallWePrint = 0;
  Parameter[kSavePartition].ShallWePrint = Parameter[kSavePartition].Value;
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
}

}  // namespace glaprog

namespace {

using glaprog::Parameter;

int32_t Setting(int row) {
  return Parameter[row].Value;
}

}  // namespace

int GlaMain(int argc, char** argv) {
  glaprog::UseGlaParameters();
  FileNameSlot slots[3] = {
      {"", "ts", 0, kInputFile},   // training set
      {"", "cb", 1, kInputFile},   // initial codebook (optional)
      {"", "cb", 0, kOutputFile},  // output codebook
  };
  ParseParameters(argc, argv, 3, slots);
  const std::string& trainingSetName = slots[0].FileName;
  const std::string& inputCodebookName = slots[1].FileName;
  const std::string& outputCodebookName = slots[2].FileName;
  const std::string partitionName = DerivedFileName(outputCodebookName, "pa");
  const bool haveInputCodebook = !inputCodebookName.empty();

  const int32_t quietLevel = Setting(glaprog::kQuietLevel);
  const int32_t overwrite = Setting(glaprog::kOverwrite);
  const bool savePartition = Setting(glaprog::kSavePartition) != 0;
  const int32_t noiseTarget = Setting(glaprog::kNoiseTarget);
  // The partitioning must not replace the codebook just written, nor an input.
  if (savePartition) CheckNameDiffersFromSlots(partitionName, 3, slots);
  // The codebook size and the seed matter only where they are used.
  if (haveInputCodebook) {
    Parameter[glaprog::kBookSize].ShallWePrint = 0;
    if (noiseTarget == 0) Parameter[glaprog::kSeed].ShallWePrint = 0;
  }

  if (quietLevel > 1) {
    PrintRunHeader(trainingSetName, inputCodebookName, outputCodebookName,
                   savePartition ? partitionName : std::string(), 0);
  }

  // Refuse unsound engine settings and existing outputs now rather than after the run.
  SetGLAParameters(quietLevel, Setting(glaprog::kMethod), Setting(glaprog::kPDS),
                   Setting(glaprog::kCurrentDistance), Setting(glaprog::kSnap), 0);
  SASchedule schedule;
  const int32_t coolingType = Setting(glaprog::kCoolingType);
  const double coolingStep = coolingType == 0 ? Setting(glaprog::kCoolingStep) / 100.0
                                              : static_cast<double>(Setting(glaprog::kCoolingStep));
  InitializeSASchedule(0, coolingType, coolingStep, Setting(glaprog::kTemperature), noiseTarget & 1,
                       (noiseTarget & 2) != 0 ? 1 : 0, &schedule);
  SASchedule* noise = noiseTarget != 0 ? &schedule : nullptr;
  CheckGLASettings(noise);
  CheckOutputBeforeRun(outputCodebookName, overwrite);
  if (savePartition) CheckOutputBeforeRun(partitionName, overwrite);

  TrainingSet trainingSet{};
  Codebook codebook{};
  Partitioning partitioning{};

  ReadCodebook(trainingSetName.c_str(), trainingSet);
  CheckTrainingSetUsable(trainingSet, trainingSetName);
  if (savePartition) CheckVectorNames(trainingSet);  // the names go into the partitioning
  initrandom(Setting(glaprog::kSeed));
  if (haveInputCodebook) {
    ReadCodebook(inputCodebookName.c_str(), codebook);
    CheckInputCodebookUsable(codebook, trainingSet, inputCodebookName);
    WidenToTrainingSetElements(codebook, trainingSet);
  } else {
    const int32_t bookSize = Setting(glaprog::kBookSize);
    CheckEnoughDistinctVectors(trainingSet, bookSize);
    CreateNewCodebook(codebook, bookSize, trainingSet);
    GenerateRandomCodebook(trainingSet, codebook);
    ClearString(codebook.GenerationMethod);
    AddString(codebook.GenerationMethod, "Random", kTextFieldSize);
  }
  AddString(codebook.GenerationMethod, "+GLA", kTextFieldSize);
  CheckDistanceRange(trainingSet, &codebook);

  // The optimal partition of the initial codebook: the starting point of the engine, and the
  // result when no iteration is run.
  CreateNewPartitioning(partitioning, trainingSet, codebook.BookSize);
  double finalError = GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
  const int32_t maxIterations = Setting(glaprog::kIterations);
  double startError = 0.0;
  double endError = 0.0;
  int32_t iterations = 0;
  GLA(trainingSet, codebook, noise, &partitioning, maxIterations, startError, endError, iterations);
  if (maxIterations > 0) finalError = endError;
  std::printf("%9.4f\n", PrintableError(finalError, codebook));
  std::fflush(stdout);

  WriteRunResults(outputCodebookName, codebook, savePartition ? partitionName : std::string(),
                  partitioning, trainingSet, overwrite, quietLevel);

  FreeCodebook(trainingSet);
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  checkmemory();
  return 0;
}
