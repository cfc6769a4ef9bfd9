// The partitioning file: a text file that names, for every training vector, the number of its
// partition (1-based), optionally followed by a blank and the vector's name.
//
//   version text            "VQ PARTITIONING 2.0"
//   PartitionCount
//   TrainingSetSize
//   generation method       only when not empty
//   -------------------------------------
//   one line per training vector
#include <climits>
#include <cstdio>
#include <cstring>

#include "cbfile.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "partfile.h"

namespace {

constexpr const char* kSeparator = "-------------------------------------";

[[noreturn]] void NotForThisTrainingSet(int32_t size, int32_t expected) {
  FatalError("ERROR: Partitioning is not for this training set (%d != %d).\n", size, expected);
}

// Reads the header and creates the record for the training set.  The partition count and the
// training-set size are checked before anything is allocated.
void ReadPartitioningFileHeader(FILE* file, Partitioning& partitioning, const Codebook& trainingset,
                                const char* path) {
  char line[kTextFieldSize];
  ReadHeaderLine(file, line);  // the version text is not checked and not kept
  const int32_t count = ReadHeaderInteger(file, "PartitionCount", path);
  if (count < 1) {
    FatalError("ERROR: Invalid PartitionCount (%d) in %s: must be at least 1.\n", count, path);
  }
  const int32_t size = ReadHeaderInteger(file, "TrainingSetSize", path);
  if (size != trainingset.BookSize) NotForThisTrainingSet(size, trainingset.BookSize);
  if (count > size) {
    FatalError("ERROR: PartitionCount (%d) in %s exceeds the number of training vectors (%d).\n",
               count, path, size);
  }
  CreateNewPartitioning(partitioning, trainingset, count);

  ReadOptionalHeaderLine(file, partitioning.GenerationMethod);
  SkipSeparator(file);
}

}  // namespace

namespace {

// The header of a partitioning file of `size` training vectors.
void WritePartitioningHeader(FILE* file, const Partitioning& partitioning, int64_t size) {
  if (std::fprintf(file, "%s\n%i\n%lld\n", partitioning.VersionString, partitioning.PartitionCount,
                   static_cast<long long>(size)) < 0) {
    AbandonOutput(file);
  }
  const char* method = OptionalHeaderLineText(partitioning.GenerationMethod);
  if (method[0] != '\0' && std::fprintf(file, "%s\n", method) < 0) {
    AbandonOutput(file);
  }
  if (std::fprintf(file, "%s\n", kSeparator) < 0) AbandonOutput(file);
}

// The lines of count map entries (names: the vectors' names, or null for none).
void WritePartitionLines(FILE* file, const int32_t* map, int64_t count, const BookNode* names,
                         const int32_t* renumber) {
  for (int64_t v = 0; v < count; ++v) {
    const int32_t p = map[v];
    const int32_t number = p < 0 ? 0 : (renumber != nullptr ? renumber[p] : p) + 1;
    if (std::fprintf(file, "%i", number) < 0) AbandonOutput(file);
    const char* name = names != nullptr ? names[v].Name : nullptr;
    if (name != nullptr && name[0] != '\0' && std::fprintf(file, " %s", name) < 0) {
      AbandonOutput(file);
    }
    if (std::putc('\n', file) == EOF) AbandonOutput(file);
  }
}

}  // namespace

void WritePartitioning(const char* path, const Partitioning& partitioning,
                       const Codebook& trainingset, int overwrite, const int32_t* renumber) {
  // Checked before the output is opened, so that nothing is written for another training set.
  if (partitioning.TrainingSetSize != trainingset.BookSize) {
    NotForThisTrainingSet(partitioning.TrainingSetSize, trainingset.BookSize);
  }
  // A name ends its line, so a line break in a name would make a line that is not a partition.
  CheckVectorNames(trainingset);
  FILE* file = OpenFile(path, kFileModeWrite, overwrite);
  WritePartitioningHeader(file, partitioning, partitioning.TrainingSetSize);
  WritePartitionLines(file, partitioning.Map, partitioning.TrainingSetSize, trainingset.Book,
                      renumber);
  if (FileClose(file) != 0) ExitProcessing(-1);
}

void WritePartitioning(const char* path, const Partitioning& partitioning,
                       const PartitionMapPieces& map, int overwrite, const int32_t* renumber) {
  FILE* file = OpenFile(path, kFileModeWrite, overwrite);
  WritePartitioningHeader(file, partitioning, map.Size);
  int64_t written = 0;
  for (int32_t k = 0; k < map.Pieces; ++k) {
    int64_t count = 0;
    const int32_t* piece = map.Piece(map.Context, k, count);
    WritePartitionLines(file, piece, count, nullptr, renumber);
    written += count;
  }
  if (written != map.Size) NotForThisTrainingSet(static_cast<int32_t>(written), map.Size);
  if (FileClose(file) != 0) ExitProcessing(-1);
}

void ReadPartitioning(const char* path, Partitioning& partitioning, const Codebook& trainingset) {
  FILE* file = OpenFile(path, kFileModeRead, 0);
  ReadPartitioningFileHeader(file, partitioning, trainingset, path);

  // Every vector is taken out of partition 0 (always the head of its chain there) while its number
  // is read, and then put into its partition in index order.  This gives the chains of moving
  // each vector from partition 0 in turn, in linear time for any file.
  const int32_t size = partitioning.TrainingSetSize;
  int32_t* numbers = allocatearray<int32_t>(static_cast<std::size_t>(size), "partfile", __LINE__);
  for (int32_t v = 0; v < size; ++v) {
    int32_t number = 0;
    if (ScanInteger(file, &number) != 1) {
      FatalError("ERROR reading partitioning.\n");
    }
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
    if (number <= 0 || number > partitioning.PartitionCount) {
      FatalError("ERROR: Invalid partition index (%d) found.\n", number);
    }
    numbers[v] = number;
    ChangePartition(trainingset, partitioning, -1, v);
  }
  for (int32_t v = 0; v < size; ++v) ChangePartition(trainingset, partitioning, numbers[v] - 1, v);
  deallocate(numbers);
  FileClose(file);
}
