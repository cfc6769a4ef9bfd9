// Codebook and training-set records: the entries (BookNode), the record (Codebook), their texts,
// and the routines that create, copy, grow and release them.
//
// Main invariant: every slot of a codebook (all AllocatedSize of them, not only the BookSize in
// use) has a vector buffer of the codebook's dimension for its whole life, a distinct piece of the
// codebook's one element block (Elements): a set of millions of vectors is one allocation, not one
// per vector.  Copying into a slot reuses the buffer and replaces only the name; exchanging two
// slots (as the sorts do) exchanges their pieces.  A record is a plain value owned by its user: a
// creation routine fills one in and its release routine frees what it owns (not the record).  All
// memory comes from the counted allocator, and every failure is fatal ("ERROR: ..." on standard
// error, then exit status -1).
#pragma once

#include <cstdint>

// Every text field holds 80 bytes: at most 79 characters and a terminating zero.
inline constexpr int kTextFieldSize = 80;

// File kinds (shared by the codebook and the partitioning formats).
inline constexpr int NOTFOUND = 0;
inline constexpr int TSFILE = 1;  // "VQ TRAINING SET", extension "ts"
inline constexpr int CBFILE = 2;  // "VQ CODEBOOK", extension "cb"
inline constexpr int PAFILE = 3;  // "VQ PARTITIONING", extension "pa"

// One entry of a codebook or training set.
struct BookNode {
  int32_t* Vector;     // dimension elements: a piece of the codebook's element block, or owned
                       // by the entry itself when made by CreateEmptyNode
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
  BookNode* Book;         // AllocatedSize slots, each with its own piece of Elements
  int32_t AllocatedSize;  // BookSize <= AllocatedSize
  int32_t* Elements;      // AllocatedSize x dimension elements, owned (null for a record that only
                          // points at vectors held elsewhere)
};
using TrainingSet = Codebook;

// Dimension of the vectors of a codebook (BlockSizeX x BlockSizeY; never stored).
inline int32_t CodebookDimension(const Codebook& codebook) {
  return codebook.BlockSizeX * codebook.BlockSizeY;
}

// The rounding rule of every mean and centroid: round half up, floor(sum / count + 1/2), computed
// exactly in integers (no floating point), for every sign of the sum.  count must be positive.
int32_t RoundedMean(int64_t sum, int64_t count);

// ---- Texts -----------------------------------------------------------------------------------

// Writes the version text of a file kind ("VQ TRAINING SET 2.0", "VQ CODEBOOK 2.0" or
// "VQ PARTITIONING 2.0") into a text field.  Any other kind stops the program with
// "ERROR: Unknown file type (SetVersionString)\n".
void SetVerString(char* text, int kind);

// Makes a text field empty.
void ClearString(char* text);

// Appends piece to the text, the result cut to limit - 1 characters (piece may overlap text).
// limit is at least 1; a piece longer than limit stops the program with
// "ERROR: string too long:\n%*s\n".
void AddString(char* text, const char* piece, int limit);

// ---- Vectors ---------------------------------------------------------------------------------

// A new vector buffer of dimension (>= 0) elements with unspecified contents, owned by the caller
// (FreeVector releases it).  Running out of memory is fatal.
int32_t* CreateEmptyVector(int32_t dimension);

// Releases a buffer from CreateEmptyVector; null is allowed.
void FreeVector(int32_t* vector);

// Copies dimension elements (source and dest may be the same buffer).  A null source or dest
// stops the program with "ERROR: CopyVector source=%p dest=%p\n".
void CopyVector(const int32_t* source, int32_t* dest, int32_t dimension);

// Prints the width x height elements as "%3i " each, then a line feed, with PrintMessage.
void PrintVector(const int32_t* vector, int32_t width, int32_t height);

// Compares two vectors element by element: -1, 0 or 1 as the first differing element of a is
// smaller or larger (0 when all are equal).
int CompareVectors(const int32_t* a, const int32_t* b, int32_t dimension);

// ---- Entries ---------------------------------------------------------------------------------

// Fills in an entry: a new vector buffer (unspecified contents), VectorMean 0, Freq 0, no name.
// Returns node.  The entry owns the buffer until FreeNode.
BookNode* CreateEmptyNode(BookNode* node, int32_t dimension);

// Releases the entry's vector and name and sets both to null (the entry itself is the caller's).
void FreeNode(BookNode* node);

// Copies elements, Freq, VectorMean and name (an own copy) into dest's existing buffer; nothing
// when source and dest are the same entry.
void CopyNode(const BookNode* source, BookNode* dest, int32_t dimension);

// Gives the entry its own copy of name (null: none), cut to 79 characters.
void ChangeVectorName(BookNode* node, const char* name);

// ---- Codebooks -------------------------------------------------------------------------------

// Fills in a codebook of size zeroed slots (BookSize = AllocatedSize = size) with the header
// values of model, the version text of a codebook and no generation method.  The caller owns it
// (FreeCodebook).
void CreateNewCodebook(Codebook& codebook, int32_t size, const Codebook& model);

// Fills in a training set of size zeroed slots with the given header values (TotalFreq 0) and the
// generation method (null: none) cut to 79 characters.  The caller owns it (FreeCodebook).
// Both make two allocations whatever the size: the slots and their element block.
void CreateNewTrainingSet(Codebook& set, int32_t size, int32_t blockSizeX, int32_t blockSizeY,
                          int32_t bytesPerElement, int32_t minValue, int32_t maxValue,
                          int32_t extraValue, const char* generationMethod);

// Releases the names, the element block and the slot array; Book and Elements become null and
// AllocatedSize 0.
void FreeCodebook(Codebook& codebook);

// Grows the slot array to at least size slots: the entries in use keep their contents (their
// elements move to a new block, so earlier Vector pointers of the codebook are no longer valid),
// every new slot starts zeroed.  BookSize is not changed; nothing happens when there is room
// already.
void IncreaseCodebookSize(Codebook& codebook, int32_t size);

// Copies the version text, the eight header integers and the generation method (no entries).
void CopyCodebookHeader(const Codebook& source, Codebook& dest);

// Copies header and entries into dest's existing slots.  dest must have room for source.BookSize
// entries, or the program stops with "ERROR: Destination codebook is too small (%d -> %d).\n".
void CopyCodebook(const Codebook& source, Codebook& dest);

// Appends the entries of other (which may be codebook itself), adds its TotalFreq and appends
// "++" to the generation method.  A result beyond 32 bits stops the program with
// "ERROR: Joined codebook is too large (%lld entries).\n" or
// "ERROR: Total frequency of the joined codebook is too large (%lld).\n".
void AddCodebook(Codebook& codebook, const Codebook& other);

// The number of entries that have an equal vector later in the codebook.
int32_t DuplicatesInCodebook(const Codebook& codebook);

// The frequency-weighted centroid of the entries, RoundedMean per element, into vector (dimension
// elements); vector is left as it is when TotalFreq is 0.
void CodebookCentroid(const Codebook& codebook, int32_t* vector);

// Sets every entry's VectorMean to the rounded mean of its elements.
void CalculateVectorMeans(Codebook& codebook);

// Prints the generation method, the counts and every entry with PrintMessage.
void PrintCodebook(const Codebook& codebook);
