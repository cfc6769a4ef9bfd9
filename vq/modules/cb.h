// Codebooks, training sets and partitionings: the data model on which every algorithm works, its
// two file formats, the distance and error functions, and the partition and centroid operations.
//
// A training set is a Codebook whose entries are the training vectors, each with the number of
// times it occurs (Freq).  A Partitioning assigns every training vector to one partition (partition
// p belongs to code vector p) and keeps, per partition, a member chain, the member count, the total
// frequency and 64-bit frequency-weighted element sums, so that a centroid is available at any time
// and a vector moves between partitions in time proportional to the dimension.
//
// Records are plain values owned by their user: a creation routine fills one in, its release
// routine frees what it owns (not the record).  All memory comes from the counted allocator.
// Every failure is fatal: "ERROR: ..." on standard error, then exit status -1.
//
// Source files: cb.cpp (records and texts), cbfile.cpp (codebook and training-set files),
// partition.cpp (partitionings), partfile.cpp (the partitioning file), cbdist.cpp (distances and
// error functions), cbpart.cpp (nearest-code search, optimal partition and centroid updates).
#pragma once

#include <cstdint>
#include <limits>

// Every text field holds 80 bytes: at most 79 characters and a terminating zero.
inline constexpr int kTextFieldSize = 80;

// A distance request with no bound passes the largest signed 64-bit value.
inline constexpr int64_t MAXDIST = std::numeric_limits<int64_t>::max();

// File kinds (shared by the codebook and the partitioning formats).
inline constexpr int NOTFOUND = 0;
inline constexpr int TSFILE = 1;  // "VQ TRAINING SET", extension "ts"
inline constexpr int CBFILE = 2;  // "VQ CODEBOOK", extension "cb"
inline constexpr int PAFILE = 3;  // "VQ PARTITIONING", extension "pa"

// One entry of a codebook or training set.
struct BookNode {
  int32_t* Vector;     // dimension elements, owned
  int32_t VectorMean;  // rounded mean of the elements
  int32_t Freq;  // occurrences of a training vector; total frequency of a code vector's partition
  char* Name;    // owned text of at most 79 characters, or null
};

// A codebook or a training set.  The eight integers are the file header values in file order.
struct Codebook {
  char VersionString[kTextFieldSize];
  int32_t BlockSizeX;
  int32_t BlockSizeY;
  int32_t BookSize;  // entries in use: the first BookSize slots of Book
  int32_t TotalFreq;
  int32_t BytesPerElement;  // 1 to 4
  int32_t MinValue;
  int32_t MaxValue;  // 1 marks binary data
  int32_t ExtraValue;
  char GenerationMethod[kTextFieldSize];
  BookNode* Book;         // AllocatedSize slots, each with its own vector buffer
  int32_t AllocatedSize;  // BookSize <= AllocatedSize
};
using TrainingSet = Codebook;

// Dimension of the vectors of a codebook (BlockSizeX x BlockSizeY; never stored).
inline int32_t CodebookDimension(const Codebook& codebook) {
  return codebook.BlockSizeX * codebook.BlockSizeY;
}

// The rounding rule of every mean and centroid: trunc(sum / count + 0.5), truncated toward zero,
// computed exactly in integers.  count must be positive.
int32_t RoundedMean(int64_t sum, int64_t count);

// ---- Texts -----------------------------------------------------------------------------------
void SetVerString(char* text, int kind);
void ClearString(char* text);
void AddString(char* text, const char* piece, int limit);

// ---- Vectors ---------------------------------------------------------------------------------
int32_t* CreateEmptyVector(int32_t dimension);
void FreeVector(int32_t* vector);
void CopyVector(const int32_t* source, int32_t* dest, int32_t dimension);
void PrintVector(const int32_t* vector, int32_t width, int32_t height);
int CompareVectors(const int32_t* a, const int32_t* b, int32_t dimension);  // -1, 0 or 1

// ---- Entries ---------------------------------------------------------------------------------
BookNode* CreateEmptyNode(BookNode* node, int32_t dimension);
void FreeNode(BookNode* node);
void CopyNode(const BookNode* source, BookNode* dest, int32_t dimension);
void ChangeVectorName(BookNode* node, const char* name);

// ---- Codebooks -------------------------------------------------------------------------------
void CreateNewCodebook(Codebook& codebook, int32_t size, const Codebook& model);
void CreateNewTrainingSet(Codebook& set, int32_t size, int32_t blockSizeX, int32_t blockSizeY,
                          int32_t bytesPerElement, int32_t minValue, int32_t maxValue,
                          int32_t extraValue, const char* generationMethod);
void FreeCodebook(Codebook& codebook);
void IncreaseCodebookSize(Codebook& codebook, int32_t size);
void CopyCodebookHeader(const Codebook& source, Codebook& dest);
void CopyCodebook(const Codebook& source, Codebook& dest);
void AddCodebook(Codebook& codebook, const Codebook& other);
int32_t DuplicatesInCodebook(const Codebook& codebook);
void CodebookCentroid(const Codebook& codebook, int32_t* vector);
void CalculateVectorMeans(Codebook& codebook);
void PrintCodebook(const Codebook& codebook);

// ---- Codebook and training-set files ---------------------------------------------------------
int RecognizeVersionstr(const char* text);
// A folder in place of the file stops with "ERROR: The name is a folder, not a file: %s\n".  A
// file that looks like text (not one of the system's files) adds, after the message of any
// failure to read it, the line that suggests `vqtool import`.
void ReadCodebook(const char* path, Codebook& codebook);
// Refuses, before the output is opened, everything the format cannot hold: among it a vector name
// with a control character (CheckVectorName).
void WriteCodebook(const char* path, Codebook& codebook, int overwrite);
// A vector name (null: none) that a file can hold: stops with
// "ERROR: Name of vector %d contains a control character.\n" when a byte of it is below 32 or
// 127.  Both writers refuse such names, which would break the line structure of a partitioning.
void CheckVectorName(const char* name, int32_t index);
// CheckVectorName for every entry: a program that writes a partitioning checks its training set
// with it before the work starts.
void CheckVectorNames(const Codebook& codebook);
// The file-kind probe: the kind of file that the first line names (TSFILE, CBFILE or PAFILE, as
// RecognizeVersionstr sees the first kHeaderLineLength characters), or NOTFOUND when it names none,
// the file is empty, or it cannot be read (missing, a folder, no permission).  Prints nothing and
// never stops the program.
int ProbeFileKind(const char* path);
// The same for a file that must exist: one that cannot be read stops the program with
// "ERROR: Cannot find the file: %s\n" (the message of OpenFile).
int RequireFileKind(const char* path);
// name must have room for three more characters.
int DetermineCBFileTypeConsideringOrder(char* name, int order);

// ---- Partitionings ---------------------------------------------------------------------------
struct PartitionSum {
  int64_t* Sum;  // Dimension frequency-weighted element sums, owned
  int32_t Freq;  // total frequency of the members
};

struct Partitioning {
  char VersionString[kTextFieldSize];
  int32_t PartitionCount;       // partitions in use
  int32_t TrainingSetSize;      // the training set's BookSize
  int32_t* Map;                 // TrainingSetSize: partition of each vector, -1 for none
  int32_t* First;               // AllocatedPartitions: first member, -1 if none
  int32_t* Next;                // TrainingSetSize: next member of the same partition, -1 at the end
  int32_t* Prev;                // TrainingSetSize: previous member, -1 for the first and for none
  PartitionSum* PartitionSums;  // AllocatedPartitions
  int32_t* VectorCount;         // AllocatedPartitions
  int32_t Dimension;
  char GenerationMethod[kTextFieldSize];
  int32_t AllocatedPartitions;
};

void CreateNewPartitioning(Partitioning& partitioning, const Codebook& trainingset, int32_t count);
void FreePartitioning(Partitioning& partitioning);
void CopyPartitioning(const Partitioning& source, Partitioning& dest);
void ChangePartition(const Codebook& trainingset, Partitioning& partitioning, int32_t partition,
                     int32_t vector);
void IncreaseNumberOfPartitions(Partitioning& partitioning, int32_t count);
void PutAllInOwnPartition(const Codebook& trainingset, Partitioning& partitioning);
void JoinPartitions(const Codebook& trainingset, Partitioning& partitioning, int32_t target,
                    int32_t source);
void PartitionCentroid(const Partitioning& partitioning, int32_t partition, BookNode& entry);
// renumber, when given, maps each partition index to the number written for it (minus one), so a
// partitioning can be written against a codebook whose entries were reordered after the search.
void WritePartitioning(const char* path, const Partitioning& partitioning,
                       const Codebook& trainingset, int overwrite,
                       const int32_t* renumber = nullptr);
void ReadPartitioning(const char* path, Partitioning& partitioning, const Codebook& trainingset);

// ---- Distances and errors --------------------------------------------------------------------
// Metric / error-function codes: 0 squared Euclidean / MSE, 1 SC, 11 Jaccard, 12 Dice.
int64_t VectorDistance(const int32_t* codeVector, const int32_t* trainingVector, int32_t dimension,
                       int64_t bound, int metric);
int DistType(int errorFunction);
// Refuses, before any search, element values that range so widely that a squared distance could
// pass the signed 64-bit range: with min and max taken over every element of the training set and
// of the codebook (null for none), dimension x (max - min)^2 must not exceed 2^63 - 1 (formed
// exactly in 128 bits).  Otherwise prints the range and the limit and ends the program with -1.
void CheckDistanceRange(const Codebook& trainingset, const Codebook* codebook);
double AverageErrorForSolution(const Codebook& trainingset, const Codebook& codebook,
                               const Partitioning& partitioning, int errorFunction);
double AverageErrorForPartitioning(const Codebook& trainingset, const Partitioning& partitioning,
                                   int errorFunction);
double PrintableError(double error, const Codebook& codebook);

// ---- Nearest-code search, optimal partition and centroid updates ------------------------------
int32_t FindNearestVector(const BookNode& vector, const Codebook& codebook, int64_t* distance,
                          int32_t start, int metric);
double GenerateOptimalPartitioningGeneral(const Codebook& trainingset, const Codebook& codebook,
                                          Partitioning& partitioning, int errorFunction);
void GenerateOptimalCodebook(const Codebook& trainingset, Codebook& codebook,
                             const Partitioning& partitioning);
void FillEmptyPartitions(const Codebook& trainingset, Codebook& codebook,
                         Partitioning& partitioning);
void LocalRepartitioningGeneral(const Codebook& trainingset, const Codebook& codebook,
                                Partitioning& partitioning, int32_t index, int metric);
void RepartitionDueToNewVectorGeneral(const Codebook& trainingset, const Codebook& codebook,
                                      Partitioning& partitioning, int32_t index, int metric);
void RepartitionDueToNewVectorsGeneral(const Codebook& trainingset, const Codebook& codebook,
                                       Partitioning& partitioning, const int32_t* list,
                                       int32_t count, int metric);

// ---- Codebook error by nearest-code search ----------------------------------------------------
// partitioning may be null; it only supplies the code vector from which each search starts.
double AverageErrorCBFast(const Codebook& trainingset, const Codebook& codebook,
                          const Partitioning* partitioning, int errorFunction);
