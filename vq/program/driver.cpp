// The run outline of tovek and gla and the steps it is made of.
#include "driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "cbdraw.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "sharedrun.h"
#include "sortcb.h"

// Carries a run from its command line to its written results, with the program's own work supplied
// as hooks in ProgramSteps. RunOutline parses the arguments into a RunRequest, prints the header,
// refuses unusable outputs, reads the training set, calls the Run hook and hands the codebook and
// partitioning to the writing step. Without a process group the results go through
// WriteRunResults, which sorts the codebook and renumbers the partitioning to match; with one, the
// shares are read and written by group functions. The checks end the program on bad input, so code
// after them can rely on what they tested.
void PrintRunHeader(const std::string& trainingSetName, const std::string& inputCodebookName,
                    const std::string& outputCodebookName, const std::string& partitionName,
                    int32_t seed) {
  const ParameterTable& program = CurrentParameterTable();
  std::printf("\n%s   %s   %s\n", program.ProgramName, program.Version, program.Date);
  std::printf("Training Set:      %s\n", trainingSetName.c_str());
  if (!inputCodebookName.empty()) {
    std::printf("Input codebook:    %s\n", inputCodebookName.c_str());
  }
  std::printf("Output codebook:   %s\n", outputCodebookName.c_str());
  if (!partitionName.empty()) std::printf("Output partition:  %s\n", partitionName.c_str());
  std::printf("\n");
  PrintSelectedOptions();
  // Seed 0 stands for no seed to report, so the line is left out.
  if (seed != 0) std::printf("%-25s = %d\n", "Random seed", seed);
  std::printf("\n");
  std::fflush(stdout);
}

namespace {

// Under the other rule the entry itself is looked up without following links, so a symbolic link
// whose target is gone still counts as existing. A lookup that fails for another reason counts as
// absent.
bool Exists(const char* path, ExistingOutput rule) {
  if (rule == ExistingOutput::kReadableFile) return ExistFile(path) != 0;
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

void CheckOutputBeforeRun(const char* path, int overwrite, ExistingOutput rule,
                          std::initializer_list<const char*> inputs) {
  // The clash test comes before the overwrite test and ignores that flag, since permission to
  // overwrite must not let an output replace its own input. Null inputs are skipped.
  for (const char* input : inputs) {
    if (input != nullptr && SameFile(input, path)) FatalError("%s", kNameClashMessage);
  }
  if (!overwrite && Exists(path, rule)) FatalError("ERROR: File already exists: %s\n", path);
  if (!CheckOutputName(path)) ExitProcessing(-1);
}

void CheckInputIsNoFolder(const char* path) {
  struct stat info;
  // stat follows links, so a link to a folder is refused too; a name that cannot be looked up
  // passes here and is left to the later opening.
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    FatalError("ERROR: The name is a folder, not a file: %s\n", path);
  }
}

// One vector of positive frequency is enough; an empty set falls through the loop and is refused
// as well.
void CheckTrainingSetUsable(const TrainingSet& trainingSet, const std::string& name) {
  for (int32_t i = 0; i < trainingSet.BookSize; ++i) {
    if (trainingSet.Book[i].Freq > 0) return;
  }
  FatalError("ERROR: Training set has no vectors of positive frequency: %s\n", name.c_str());
}

void CheckInputCodebookUsable(const Codebook& codebook, const TrainingSet& trainingSet,
                              const std::string& name) {
  if (codebook.BookSize <= 0) FatalError("ERROR: Codebook has no code vectors: %s\n", name.c_str());
  if (CodebookDimension(codebook) != CodebookDimension(trainingSet)) {
    FatalError("ERROR: Codebook dimension (%i) differs from training set dimension (%i).\n",
               CodebookDimension(codebook), CodebookDimension(trainingSet));
  }
}

// Only ever widens: a codebook with at least as many bytes per element keeps its own size and
// bounds. The size and both bounds change together so that they describe the same element type.
void WidenToTrainingSetElements(Codebook& codebook, const TrainingSet& trainingSet) {
  if (codebook.BytesPerElement >= trainingSet.BytesPerElement) return;
  codebook.BytesPerElement = trainingSet.BytesPerElement;
  codebook.MinValue = trainingSet.MinValue;
  codebook.MaxValue = trainingSet.MaxValue;
}

void CheckEnoughDistinctVectors(const TrainingSet& trainingSet, int32_t bookSize) {
  const int32_t distinct = CountDistinctVectors(trainingSet);
  if (distinct < bookSize) {
    FatalError(
        "ERROR: Training set has only %i distinct vectors, fewer than the codebook size (%i).\n",
        distinct, bookSize);
  }
}

// Returns an array that maps each old index to its index after the sort; the caller must
// deallocate it. Vectors are recognised by their pointers, so the sort must move the pointers and
// not copy elements between vectors. If A, B, C at 0, 1, 2 are sorted to C, A, B, the result is 1,
// 2, 0.
int32_t* SortCodebookWithRenumbering(Codebook& codebook) {
  const int32_t size = codebook.BookSize;
  // The extra slot keeps the allocations non-empty for a codebook of size 0.
  const std::size_t slots = static_cast<std::size_t>(size) + 1;
  int32_t** before = allocatearray<int32_t*>(slots, "driver", __LINE__);
  for (int32_t i = 0; i < size; ++i) before[i] = codebook.Book[i].Vector;
  SortCodebook(codebook, DATA_DESCENDING);

  // Pair every vector pointer after the sort with its new index, ordered by pointer.
  int32_t* after = allocatearray<int32_t>(slots, "driver", __LINE__);
  for (int32_t j = 0; j < size; ++j) after[j] = j;
  // std::less gives a total order over unrelated pointers, which the built-in < does not promise.
  const std::less<const int32_t*> pointerLess;
  std::sort(after, after + size, [&](int32_t a, int32_t b) {
    return pointerLess(codebook.Book[a].Vector, codebook.Book[b].Vector);
  });
  int32_t* renumber = allocatearray<int32_t>(slots, "driver", __LINE__);
  for (int32_t i = 0; i < size; ++i) {
    const int32_t* key = before[i];
    const int32_t* found = std::lower_bound(
        after, after + size, key,
        [&](int32_t j, const int32_t* k) { return pointerLess(codebook.Book[j].Vector, k); });
    // No test for a miss is needed: sorting only reorders the pointers, so each one saved before
    // is still present.
    renumber[i] = *found;
  }
  deallocate(after);
  deallocate(before);
  return renumber;
}

void WriteRunResults(const std::string& codebookName, Codebook& codebook,
                     const std::string& partitionName, const Partitioning& partitioning,
                     const TrainingSet& trainingSet, int overwrite, int quietLevel,
                     const PartitionMapPieces* pieces) {
  const int32_t duplicates = DuplicatesInCodebook(codebook);
  if (duplicates != 0 && quietLevel > 1) {
    PrintMessage("WARNING: Final CB contains %i duplicates.\n", duplicates);
  }
  // The sort comes before both writes: the codebook is written in its new order, and the
  // partitioning, whose indices refer to the old order, is written through renumber.
  int32_t* renumber = SortCodebookWithRenumbering(codebook);
  BeginOutputGroup();
  WriteCodebook(codebookName.c_str(), codebook, overwrite);
  // With pieces given, the partitioning is written from them and trainingSet is not used for it.
  if (!partitionName.empty() && pieces != nullptr) {
    WritePartitioning(partitionName.c_str(), partitioning, *pieces, overwrite, renumber);
  } else if (!partitionName.empty()) {
    WritePartitioning(partitionName.c_str(), partitioning, trainingSet, overwrite, renumber);
  }
  deallocate(renumber);
  if (CommitOutputGroup() != 0) ExitProcessing(-1);
}

void SetOutlineRowPrinting(ParameterRecord* rows) {
  rows[kQuietLevelRow].ShallWePrint = 0;
  rows[kOverwriteRow].ShallWePrint = 0;
  // The row's own value serves as the print flag, so the option is shown only when a partitioning
  // is saved.
  rows[kSavePartitionRow].ShallWePrint = rows[kSavePartitionRow].Value;
}

// UseParameters and Run are called without a test and must be set; BeforeHeader, CheckSettings and
// AfterResults may be null. A null group means a run by a single process.
int RunOutline(int argc, char** argv, const ProgramSteps& steps, int32_t seed,
               const ProcessGroup* group) {
  steps.UseParameters();
  FileNameSlot slots[3] = {
      {"", "ts", 0, kInputFile},   // training set
      {"", "cb", 1, kInputFile},   // input codebook (optional)
      {"", "cb", 0, kOutputFile},  // output codebook
  };
  ParseParameters(argc, argv, 3, slots);
  // The values are matched to the fields of RunRequest by position, so their order must follow its
  // declaration.
  RunRequest request{slots[0].FileName,
                     slots[1].FileName,
                     slots[2].FileName,
                     std::string(),
                     Value_(kQuietLevelRow),
                     Value_(kOverwriteRow),
                     seed};
  request.Group = group;
  if (Value_(kSavePartitionRow) != 0) {
    request.PartitionName = DerivedFileName(request.OutputCodebookName, "pa");
    // The partitioning must not replace the codebook just written, nor an input.
    CheckNameDiffersFromSlots(request.PartitionName, 3, slots);
  }
  const bool savePartition = !request.PartitionName.empty();
  if (steps.BeforeHeader != nullptr) steps.BeforeHeader(request);
  if (request.QuietLevel > 1) {
    PrintRunHeader(request.TrainingSetName, request.InputCodebookName, request.OutputCodebookName,
                   request.PartitionName, seed);
  }
  if (IsLeader(group)) {
    if (steps.CheckSettings != nullptr) steps.CheckSettings(request);
    // Refuse existing outputs now rather than after a long run.
    CheckOutputBeforeRun(request.OutputCodebookName.c_str(), request.Overwrite,
                         ExistingOutput::kAnyEntry);
    if (savePartition) {
      CheckOutputBeforeRun(request.PartitionName.c_str(), request.Overwrite,
                           ExistingOutput::kAnyEntry);
    }
  }

  TrainingSet trainingSet{};
  Codebook codebook{};
  Partitioning partitioning{};
  if (group == nullptr) {
    ReadCodebook(request.TrainingSetName.c_str(), trainingSet);
    CheckTrainingSetUsable(trainingSet, request.TrainingSetName);
    if (savePartition) CheckVectorNames(trainingSet);  // the names go into the partitioning
  } else {
    CheckSameRunOnEveryProcess(*group, request);
    // The leader has already checked the settings above; the other processes do so only here,
    // after the comparison of the runs.
    if (!IsLeader(group) && steps.CheckSettings != nullptr) steps.CheckSettings(request);
    ReadTrainingSetShare(*group, request.TrainingSetName, trainingSet, request.Share);
  }
  steps.Run(request, trainingSet, codebook, partitioning);

  if (group == nullptr) {
    WriteRunResults(request.OutputCodebookName, codebook, request.PartitionName, partitioning,
                    trainingSet, request.Overwrite, request.QuietLevel);
  } else {
    WriteResultsOverShares(*group, request, codebook, partitioning, request.Share);
  }
  // Runs once the results are written.
  if (steps.AfterResults != nullptr && IsLeader(group)) steps.AfterResults(request);
  FreeCodebook(trainingSet);
  FreeCodebook(codebook);
  FreePartitioning(partitioning);
  // Comes after the three frees, so that the run's large structures are already released when
  // memory is checked.
  checkmemory();
  return 0;
}
