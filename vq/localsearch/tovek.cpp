#include "tovek.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cb.h"
#include "interfc.h"
#include "ls.h"
#include "memctrl.h"
#include "param.h"
#include "sortcb.h"

namespace tovek {

ParameterRecord Parameter[kParameterRows] = {
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
    {"Quiet level", 'Q', 1, kIntegerParameter, 0, 0, 99, 2, 0, {}, 0},
    {"Overwrite existing file", 'O', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0},
    {"Save partition file", 'P', 0, kFlagParameter, 0, 0, 1, 0, 0, {}, 0},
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
     3,
     1,
     1,
     {"No swapping", "Random swap", "Deterministic swap", "Tabu swap"},
     0},
    {"Number of GLA iterations", 'G', 1, kIntegerParameter, 0, 0, 30000, 2, 1, {}, 0},
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
};

namespace {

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
  Parameter[kQuietLevel].ShallWePrint = 0;
  Parameter[kOverwrite].ShallWePrint = 0;
  Parameter[kSavePartition].ShallWePrint = Parameter[kSavePartition].Value;
  Parameter[kCodebookSizeFlag].ShallWePrint = 0;
  Parameter[kMinBookSize].ShallWePrint = 1;
  Parameter[kMaxBookSize].ShallWePrint = Parameter[kMaxBookSize].Value > 0 ? 1 : 0;
  Parameter[kIterations].ShallWePrint = 1;
  Parameter[kSwapMethod].ShallWePrint = 1;
  Parameter[kGLAIterations].ShallWePrint = Parameter[kGLAIterations].Value > 0 ? 1 : 0;
}

}  // namespace tovek

namespace {

using tovek::Parameter;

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
  int32_t* order =
      allocatearray<int32_t>(static_cast<std::size_t>(trainingSet.BookSize) + 1, "tovek", __LINE__);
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

// Fixes the codebook size, creates or reads the working codebook, creates its partitioning and
// hands the settings to the search.
void Initialize(const std::string& inputCodebookName, const TrainingSet& trainingSet,
                Codebook& codebook, Partitioning& partitioning) {
  if (Setting(tovek::kMaxBookSize) == 0) {
    SetValue_(tovek::kMaxBookSize, Setting(tovek::kMinBookSize));
  }
  const int32_t minBookSize = Setting(tovek::kMinBookSize);
  const int32_t bookSize = Setting(tovek::kMaxBookSize);
  if (trainingSet.BookSize < bookSize) {
    ErrorMessage("ERROR: Training set size (%i) < requested codebook size (%i).\n",
                 trainingSet.BookSize, bookSize);
  }
  if (bookSize < minBookSize) {
    ErrorMessage("ERROR: MaxBookSize (%i) < MinBookSize (%i).\n", bookSize, minBookSize);
  }

  if (!inputCodebookName.empty()) {
    ReadCodebook(inputCodebookName.c_str(), codebook);
    if (codebook.BookSize <= 0) {
      Stop("ERROR: Codebook has no code vectors: %s\n", inputCodebookName.c_str());
    }
    if (CodebookDimension(codebook) != CodebookDimension(trainingSet)) {
      ErrorMessage("ERROR: Codebook dimension (%i) differs from training set dimension (%i).\n",
                   CodebookDimension(codebook), CodebookDimension(trainingSet));
      ExitProcessing(-1);
    }
    CreateNewPartitioning(partitioning, trainingSet, codebook.BookSize);
    GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
  } else {
    // The random initial codebook needs as many different training vectors as code vectors.
    const int32_t distinct = DistinctVectors(trainingSet);
    if (distinct < bookSize) {
      ErrorMessage(
          "ERROR: Training set has only %i distinct vectors, fewer than the codebook size "
          "(%i).\n",
          distinct, bookSize);
      ExitProcessing(-1);
    }
    CreateNewCodebook(codebook, bookSize, trainingSet);
    CreateNewPartitioning(partitioning, trainingSet, bookSize);
  }

  SetLSParameters(Setting(tovek::kQuietLevel), Setting(tovek::kSwapMethod),
                  Setting(tovek::kGLAIterations), Setting(tovek::kIterations), minBookSize,
                  bookSize, 0);
}

// Sorts the codebook in descending data order and returns, for every entry index before the sort,
// its index after it (a block of BookSize entries that the caller releases).  Whole entries move
// in the sort, so the vector pointers identify them.
int32_t* SortCodebookKeepingOrder(Codebook& codebook) {
  const int32_t size = codebook.BookSize;
  int32_t** before = allocatearray<int32_t*>(static_cast<std::size_t>(size) + 1, "tovek", __LINE__);
  for (int32_t i = 0; i < size; ++i) before[i] = codebook.Book[i].Vector;
  SortCodebook(codebook, DATA_DESCENDING);

  // Pair every vector pointer after the sort with its new index, ordered by pointer.
  int32_t* after = allocatearray<int32_t>(static_cast<std::size_t>(size) + 1, "tovek", __LINE__);
  for (int32_t j = 0; j < size; ++j) after[j] = j;
  const std::less<const int32_t*> pointerLess;
  std::sort(after, after + size, [&](int32_t a, int32_t b) {
    return pointerLess(codebook.Book[a].Vector, codebook.Book[b].Vector);
  });
  int32_t* renumber = allocatearray<int32_t>(static_cast<std::size_t>(size) + 1, "tovek", __LINE__);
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

int TovekMain(int argc, char** argv, int32_t seed) {
  tovek::UseTovekParameters();
  FileNameSlot slots[3] = {
      {"", "ts", 0, kInputFile},   // training set
      {"", "cb", 1, kInputFile},   // input codebook (optional)
      {"", "cb", 0, kOutputFile},  // output codebook
  };
  ParseParameters(argc, argv, 3, slots);
  const std::string& trainingSetName = slots[0].FileName;
  const std::string& inputCodebookName = slots[1].FileName;
  const std::string& outputCodebookName = slots[2].FileName;
  const std::string partitionName = DerivedFileName(outputCodebookName, "pa");

  const int32_t quietLevel = Setting(tovek::kQuietLevel);
  const int32_t overwrite = Setting(tovek::kOverwrite);
  const bool savePartition = Setting(tovek::kSavePartition) != 0;
  // The partitioning must not replace the codebook just written, nor an input.
  if (savePartition) CheckNameDiffersFromSlots(partitionName, 3, slots);

  if (quietLevel > 1) {
    const ParameterTable& program = CurrentParameterTable();
    std::printf("\n%s   %s   %s\n", program.ProgramName, program.Version, program.Date);
    std::printf("Training Set:      %s\n", trainingSetName.c_str());
    if (!inputCodebookName.empty()) {
      std::printf("Input codebook:    %s\n", inputCodebookName.c_str());
    }
    std::printf("Output codebook:   %s\n", outputCodebookName.c_str());
    if (savePartition) std::printf("Output partition:  %s\n", partitionName.c_str());
    std::printf("\n");
    PrintSelectedOptions();
    if (seed != 0) std::printf("%-25s = %d\n", "Random seed", seed);
    std::printf("\n");
    std::fflush(stdout);
  }

  // Refuse existing outputs now rather than after a long search.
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
  double bestError = 0.0;

  ReadCodebook(trainingSetName.c_str(), trainingSet);
  if (!HasOccurringVector(trainingSet)) {
    Stop("ERROR: Training set has no vectors of positive frequency: %s\n", trainingSetName.c_str());
  }
  Initialize(inputCodebookName, trainingSet, codebook, partitioning);

  // The search watches for Esc and Ctrl-C itself and leaves the best solution in either case.
  SetLSSeed(seed);
  IterateByLocalSearch(trainingSet, codebook, partitioning, inputCodebookName.empty() ? 0 : 1,
                       &bestError);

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
