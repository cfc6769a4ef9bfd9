// The gla program driver and its parameter table.
#include "glaprog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "cb.h"
#include "gla.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "random.h"
#include "sa.h"
#include "sortcb.h"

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

[[noreturn]] void Stop(const char* format, const char* text) {
  ErrorMessage(format, text);
  ExitProcessing(-1);
}

// An existing file (also a dangling link, which an exclusive create would meet as well).
bool PathExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The number of different vectors among the entries that occur (Freq > 0).
int32_t DistinctVectors(const TrainingSet& trainingSet) {
  const int32_t dimension = CodebookDimension(trainingSet);
  int32_t* order = allocatearray<int32_t>(static_cast<std::size_t>(trainingSet.BookSize) + 1,
                                          "glaprog", __LINE__);
  int32_t count = 0;
  for (int32_t i = 0; i < trainingSet.BookSize; ++i) {
    if (trainingSet.Book[i].Freq > 0) order[count++] = i;
  }
  const auto less = [&](int32_t a, int32_t b) {
    return CompareVectors(trainingSet.Book[a].Vector, trainingSet.Book[b].Vector, dimension) < 0;
  };
  std::sort(order, order + count, less);
  int32_t distinct = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (i == 0 || less(order[i - 1], order[i])) ++distinct;
  }
  deallocate(order);
  return distinct;
}

bool HasOccurringVector(const TrainingSet& trainingSet) {
  for (int32_t i = 0; i < trainingSet.BookSize; ++i) {
    if (trainingSet.Book[i].Freq > 0) return true;
  }
  return false;
}

// Fills the codebook with distinct training vectors drawn in proportion to their frequency, as
// the local search draws its initial codebook: r = irand(1, TotalFreq) picks the first entry at
// which the running frequency sum reaches r; a vector already in the codebook is drawn again.
// The caller has checked that there are enough distinct vectors.
void GenerateRandomCodebook(const TrainingSet& trainingSet, Codebook& codebook) {
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    while (true) {
      const int32_t r = irand(1, trainingSet.TotalFreq);
      int64_t sum = 0;
      int32_t drawn = 0;
      for (int32_t t = 0; t < trainingSet.BookSize; t++) {
        sum += trainingSet.Book[t].Freq;
        if (sum >= r) {
          drawn = t;
          break;
        }
      }
      bool duplicate = false;
      for (int32_t j = 0; j < i && !duplicate; j++) {
        duplicate =
            CompareVectors(trainingSet.Book[drawn].Vector, codebook.Book[j].Vector, dimension) == 0;
      }
      if (duplicate) continue;
      CopyVector(trainingSet.Book[drawn].Vector, codebook.Book[i].Vector, dimension);
      codebook.Book[i].Freq = 1;
      break;
    }
  }
}

// Sorts the codebook in descending data order and returns, for every entry index before the sort,
// its index after it (BookSize entries; the caller releases the block).  Whole entries move in
// the sort, so their vector pointers identify them.
int32_t* SortCodebookKeepingOrder(Codebook& codebook) {
  const int32_t size = codebook.BookSize;
  int32_t** before =
      allocatearray<int32_t*>(static_cast<std::size_t>(size) + 1, "glaprog", __LINE__);
  for (int32_t i = 0; i < size; ++i) before[i] = codebook.Book[i].Vector;
  SortCodebook(codebook, DATA_DESCENDING);

  int32_t* after = allocatearray<int32_t>(static_cast<std::size_t>(size) + 1, "glaprog", __LINE__);
  for (int32_t j = 0; j < size; ++j) after[j] = j;
  const std::less<const int32_t*> pointerLess;
  std::sort(after, after + size, [&](int32_t a, int32_t b) {
    return pointerLess(codebook.Book[a].Vector, codebook.Book[b].Vector);
  });
  int32_t* renumber =
      allocatearray<int32_t>(static_cast<std::size_t>(size) + 1, "glaprog", __LINE__);
  for (int32_t i = 0; i < size; ++i) {
    const int32_t* key = before[i];
    const int32_t* found = std::lower_bound(
        after, after + size, key,
        [&](int32_t j, const int32_t* k) { return pointerLess(codebook.Book[j].Vector, k); });
    renumber[i] = *found;
  }
  deallocate(after);
  deallocate(before);
  return renumber;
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
    const ParameterTable& program = CurrentParameterTable();
    std::printf("\n%s   %s   %s\n", program.ProgramName, program.Version, program.Date);
    std::printf("Training Set:      %s\n", trainingSetName.c_str());
    if (haveInputCodebook) std::printf("Input codebook:    %s\n", inputCodebookName.c_str());
    std::printf("Output codebook:   %s\n", outputCodebookName.c_str());
    if (savePartition) std::printf("Output partition:  %s\n", partitionName.c_str());
    std::printf("\n");
    PrintSelectedOptions();
    std::printf("\n");
    std::fflush(stdout);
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
  if (!overwrite) {
    if (PathExists(outputCodebookName)) {
      Stop("ERROR: File already exists: %s\n", outputCodebookName.c_str());
    }
    if (savePartition && PathExists(partitionName)) {
      Stop("ERROR: File already exists: %s\n", partitionName.c_str());
    }
  }

  TrainingSet trainingSet{};
  Codebook codebook{};
  Partitioning partitioning{};

  ReadCodebook(trainingSetName.c_str(), trainingSet);
  if (!HasOccurringVector(trainingSet)) {
    Stop("ERROR: Training set has no vectors of positive frequency: %s\n", trainingSetName.c_str());
  }
  initrandom(Setting(glaprog::kSeed));
  if (haveInputCodebook) {
    ReadCodebook(inputCodebookName.c_str(), codebook);
    if (codebook.BookSize <= 0) {
      Stop("ERROR: Codebook has no code vectors: %s\n", inputCodebookName.c_str());
    }
    if (CodebookDimension(codebook) != CodebookDimension(trainingSet)) {
      ErrorMessage("ERROR: Codebook dimension (%i) differs from training set dimension (%i).\n",
                   CodebookDimension(codebook), CodebookDimension(trainingSet));
      ExitProcessing(-1);
    }
  } else {
    const int32_t bookSize = Setting(glaprog::kBookSize);
    const int32_t distinct = DistinctVectors(trainingSet);
    if (distinct < bookSize) {
      ErrorMessage(
          "ERROR: Training set has only %i distinct vectors, fewer than the codebook size "
          "(%i).\n",
          distinct, bookSize);
      ExitProcessing(-1);
    }
    CreateNewCodebook(codebook, bookSize, trainingSet);
    GenerateRandomCodebook(trainingSet, codebook);
    ClearString(codebook.GenerationMethod);
    AddString(codebook.GenerationMethod, "Random", kTextFieldSize);
  }
  AddString(codebook.GenerationMethod, "+GLA", kTextFieldSize);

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

  const int32_t duplicates = DuplicatesInCodebook(codebook);
  if (duplicates != 0 && quietLevel > 1) {
    PrintMessage("WARNING: Final CB contains %i duplicates.\n", duplicates);
  }
  int32_t* renumber = SortCodebookKeepingOrder(codebook);
  WriteCodebook(outputCodebookName.c_str(), codebook, overwrite);
  if (savePartition) {
    WritePartitioning(partitionName.c_str(), partitioning, trainingSet, overwrite, renumber);
  }
  deallocate(renumber);

  FreeCodebook(trainingSet);
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  checkmemory();
  return 0;
}
