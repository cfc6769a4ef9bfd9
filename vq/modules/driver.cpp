/*
 * Wraps a command-line run: announces it, rejects unusable inputs and outputs before the long
 * work, and stores the results at the end. A failed check ends the process instead of returning a
 * status, so code after a check may rely on what it tested. At the end the codebook is sorted
 * first, and the old-to-new index table from that sort is what keeps the written partition in step
 * with the written codebook.
 */
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "cbdraw.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "param.h"
#include "sortcb.h"

namespace {

// The format must hold exactly one %s, which receives the text.
[[noreturn]] void Stop(const char* format, const std::string& text) {
  ErrorMessage(format, text.c_str());
  ExitProcessing(-1);
}

}  // namespace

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
  if (seed != 0) std::printf("%-25s = %d\n", "Random seed", seed);
  std::printf("\n");
  // Flushed so that the header is visible during a long run even when standard output is a
  // buffered file or pipe.
  std::fflush(stdout);
}

void RefuseExistingOutput(const std::string& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a link to nothing still counts as existing. The
  // error_code form keeps a failed lookup from throwing.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    Stop("ERROR: File already exists: %s\n", path);
  }
}

void CheckOutputBeforeRun(const std::string& path, int overwrite) {
  // This test is needed as well as CheckOutputName, whose trial output is opened with overwriting
  // on and so accepts an existing regular file.
  if (!overwrite) RefuseExistingOutput(path);
  if (!CheckOutputName(path.c_str())) ExitProcessing(-1);
}

void CheckTrainingSetUsable(const TrainingSet& trainingSet, const std::string& name) {
  for (int32_t i = 0; i < trainingSet.BookSize; ++i) {
    if (trainingSet.Book[i].Freq > 0) return;
  }
  // An empty training set ends here too.
  Stop("ERROR: Training set has no vectors of positive frequency: %s\n", name);
}

void CheckInputCodebookUsable(const Codebook& codebook, const TrainingSet& trainingSet,
                              const std::string& name) {
  if (codebook.BookSize <= 0) Stop("ERROR: Codebook has no code vectors: %s\n", name);
  if (CodebookDimension(codebook) != CodebookDimension(trainingSet)) {
    ErrorMessage("ERROR: Codebook dimension (%i) differs from training set dimension (%i).\n",
                 CodebookDimension(codebook), CodebookDimension(trainingSet));
    ExitProcessing(-1);
  }
}

void WidenToTrainingSetElements(Codebook& codebook, const TrainingSet& trainingSet) {
  // At equal width the codebook keeps its own MinValue and MaxValue. With 1 byte against 2, all
  // three fields change together; the stored elements are untouched.
  if (codebook.BytesPerElement >= trainingSet.BytesPerElement) return;
  codebook.BytesPerElement = trainingSet.BytesPerElement;
  codebook.MinValue = trainingSet.MinValue;
  codebook.MaxValue = trainingSet.MaxValue;
}

void CheckEnoughDistinctVectors(const TrainingSet& trainingSet, int32_t bookSize) {
  const int32_t distinct = CountDistinctVectors(trainingSet);
  if (distinct < bookSize) {
    ErrorMessage(
        "ERROR: Training set has only %i distinct vectors, fewer than the codebook size (%i).\n",
        distinct, bookSize);
    ExitProcessing(-1);
  }
}

// Example: entries 0, 1, 2 have vectors at addresses 10, 30, 20 and the sort orders them 30, 20,
// 10. Ordered by address, the new indices are 2, 1, 0, and looking up the old pointers gives
// renumber = 2, 0, 1.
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
  // std::less orders pointers into separate blocks consistently, which the built-in < does not
  // promise.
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
    // The search needs no miss test: the sort only permutes entries, so each old pointer is still
    // present. Equal code vectors stay distinct because addresses are compared, not contents.
    renumber[i] = *found;
  }
  deallocate(after);
  deallocate(before);
  return renumber;
}

void WriteRunResults(const std::string& codebookName, Codebook& codebook,
                     const std::string& partitionName, const Partitioning& partitioning,
                     const TrainingSet& trainingSet, int overwrite, int quietLevel) {
  const int32_t duplicates = DuplicatesInCodebook(codebook);
  if (duplicates != 0 && quietLevel > 1) {
    PrintMessage("WARNING: Final CB contains %i duplicates.\n", duplicates);
  }
  // Only the codebook is reordered; the partitioning in memory keeps the old numbers, so the two
  // no longer match after this call.
  int32_t* renumber = SortCodebookWithRenumbering(codebook);
  // Must precede both writes: a file closed outside a group is installed at once.
  BeginOutputGroup();
  WriteCodebook(codebookName.c_str(), codebook, overwrite);
  if (!partitionName.empty()) {
    WritePartitioning(partitionName.c_str(), partitioning, trainingSet, overwrite, renumber);
  }
  deallocate(renumber);
  if (CommitOutputGroup() != 0) ExitProcessing(-1);
}
