// Texts, vectors, entries and codebook records.
//
// Every slot of a codebook has a vector buffer of the codebook's dimension for its whole life, a
// piece of the codebook's one element block: a set costs two allocations whatever its size, and
// copying into a slot reuses the buffer and only replaces the name, so the copies made on every
// search iteration allocate nothing but names.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cbrecord.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

constexpr const char* kVersion = "2.0";

// Module-tagged allocation of count elements of T.
template <class T>
T* AllocateArray(std::size_t count, int line) {
  return allocatearray<T>(count, "cb", line);
}

int64_t ElementSum(const int32_t* vector, int32_t dimension) {
  int64_t sum = 0;
  for (int32_t k = 0; k < dimension; k++) sum += vector[k];
  return sum;
}

int32_t VectorMeanOf(const int32_t* vector, int32_t dimension) {
  if (dimension <= 0) return 0;
  return RoundedMean(ElementSum(vector, dimension), dimension);
}

// An owned copy of a text, or null for none.  A name holds at most 79 characters; a longer one
// is cut so that every stored name fits a text field.
char* DuplicateName(const char* name) {
  if (name == nullptr) return nullptr;
  const std::size_t length = strnlen(name, kTextFieldSize - 1);
  char* copy = AllocateArray<char>(length + 1, __LINE__);
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

// Gives dest its own copy of name.  A destination name of the same length is overwritten in
// place, which spares the allocator on repeated copies of the same entries.
void ReplaceName(char*& dest, const char* name) {
  if (dest == name) return;
  if (dest != nullptr && name != nullptr) {
    const std::size_t length = strnlen(name, kTextFieldSize - 1);
    if (std::strlen(dest) == length) {
      std::memcpy(dest, name, length);
      return;
    }
  }
  deallocate(dest);
  dest = DuplicateName(name);
}

// Copies elements, Freq, VectorMean and name from one slot into another.
void CopyEntry(const BookNode& source, BookNode& dest, int32_t dimension) {
  CopyVector(source.Vector, dest.Vector, dimension);
  dest.Freq = source.Freq;
  dest.VectorMean = source.VectorMean;
  ReplaceName(dest.Name, source.Name);
}

// A zeroed block for the elements of size slots (at least one element, so that a codebook of
// dimension or size zero has a block as well).
int32_t* CreateElementBlock(int32_t size, int32_t dimension) {
  assert(size >= 0 && dimension >= 0);
  const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(dimension);
  int32_t* elements = AllocateArray<int32_t>(count > 0 ? count : 1, __LINE__);
  if (elements == nullptr) {
    FatalError("ERROR: Not enough memory for new vector element.\n");
  }
  std::memset(elements, 0, sizeof(int32_t) * count);
  return elements;
}

// Slots first to end - 1 become zeroed entries with their pieces of the element block: slot i's
// vector starts at element i x dimension.
void ClearSlots(BookNode* book, int32_t first, int32_t end, int32_t* elements, int32_t dimension) {
  for (int32_t i = first; i < end; i++) {
    book[i] = BookNode{elements + static_cast<std::ptrdiff_t>(i) * dimension, 0, 0, nullptr};
  }
}

// Gives the codebook size zeroed slots in one element block.
void CreateSlots(Codebook& codebook, int32_t size) {
  assert(size >= 0);
  const int32_t dimension = CodebookDimension(codebook);
  codebook.Book = AllocateArray<BookNode>(static_cast<std::size_t>(size), __LINE__);
  if (codebook.Book == nullptr) {
    FatalError("ERROR: allocate CB->Book\n");
  }
  codebook.Elements = CreateElementBlock(size, dimension);
  ClearSlots(codebook.Book, 0, size, codebook.Elements, dimension);
  codebook.AllocatedSize = size;
}

void CopyText(char* dest, const char* source) {
  if (dest == source) return;
  std::memcpy(dest, source, kTextFieldSize);
  dest[kTextFieldSize - 1] = '\0';
}

}  // namespace

int32_t RoundedMean(int64_t sum, int64_t count) {
  // floor(sum / count + 1/2) equals floor((2 sum + count) / (2 count)) exactly for count > 0; the
  // 128-bit integers hold both terms for every 64-bit input.  Division truncates toward zero, so
  // a negative quotient with a remainder is one too large.
  assert(count > 0);
  // The usual case, both terms well inside 64 bits, spares the slow 128-bit division.
  constexpr int64_t kNarrow = int64_t{1} << 61;
  if (sum > -kNarrow && sum < kNarrow && count < kNarrow) {
    const int64_t numerator = sum * 2 + count;
    const int64_t denominator = count * 2;
    const int64_t quotient = numerator / denominator;
    return static_cast<int32_t>(numerator % denominator < 0 ? quotient - 1 : quotient);
  }
  const __int128 numerator = static_cast<__int128>(sum) * 2 + count;
  const __int128 denominator = static_cast<__int128>(count) * 2;
  const __int128 quotient = numerator / denominator;
  return static_cast<int32_t>(numerator % denominator < 0 ? quotient - 1 : quotient);
}

// ---- Texts -----------------------------------------------------------------------------------

void SetVerString(char* text, int kind) {
  const char* name = nullptr;
  switch (kind) {
    case TSFILE:
      name = "VQ TRAINING SET";
      break;
    case CBFILE:
      name = "VQ CODEBOOK";
      break;
    case PAFILE:
      name = "VQ PARTITIONING";
      break;
    default:
      FatalError("ERROR: Unknown file type (SetVersionString)\n");
  }
  std::snprintf(text, kTextFieldSize, "%s %s", name, kVersion);
}

void ClearString(char* text) {
  text[0] = '\0';
}

void AddString(char* text, const char* piece, int limit) {
  assert(limit >= 1);
  const std::size_t pieceLength = std::strlen(piece);
  if (pieceLength > static_cast<std::size_t>(limit)) {
    FatalError("ERROR: string too long:\n%*s\n", limit, piece);
  }
  // The result is the text followed by the piece, cut to limit - 1 characters.  memmove keeps a
  // piece that overlaps the text (even the text itself) intact.
  const std::size_t keep = static_cast<std::size_t>(limit) - 1;
  const std::size_t textLength = strnlen(text, keep);
  const std::size_t appended = pieceLength < keep - textLength ? pieceLength : keep - textLength;
  std::memmove(text + textLength, piece, appended);
  text[textLength + appended] = '\0';
}

// ---- Vectors ---------------------------------------------------------------------------------

int32_t* CreateEmptyVector(int32_t dimension) {
  assert(dimension >= 0);
  int32_t* vector = AllocateArray<int32_t>(static_cast<std::size_t>(dimension), __LINE__);
  if (vector == nullptr) {
    FatalError("ERROR: Not enough memory for new vector element.\n");
  }
  return vector;
}

void FreeVector(int32_t* vector) {
  deallocate(vector);
}

void CopyVector(const int32_t* source, int32_t* dest, int32_t dimension) {
  if (source == nullptr || dest == nullptr) {
    FatalError("ERROR: CopyVector source=%p dest=%p\n", static_cast<const void*>(source),
               static_cast<void*>(dest));
  }
  if (source != dest && dimension > 0) std::memcpy(dest, source, sizeof(int32_t) * dimension);
}

void PrintVector(const int32_t* vector, int32_t width, int32_t height) {
  const int32_t dimension = width * height;
  for (int32_t k = 0; k < dimension; k++) PrintMessage("%3i ", vector[k]);
  PrintMessage("\n");
}

int CompareVectors(const int32_t* a, const int32_t* b, int32_t dimension) {
  for (int32_t k = 0; k < dimension; k++) {
    if (a[k] > b[k]) return 1;
    if (a[k] < b[k]) return -1;
  }
  return 0;
}

// ---- Entries ---------------------------------------------------------------------------------

BookNode* CreateEmptyNode(BookNode* node, int32_t dimension) {
  node->Vector = CreateEmptyVector(dimension);
  node->VectorMean = 0;
  node->Freq = 0;
  node->Name = nullptr;
  return node;
}

void FreeNode(BookNode* node) {
  FreeVector(node->Vector);
  node->Vector = nullptr;
  deallocate(node->Name);
  node->Name = nullptr;
}

void CopyNode(const BookNode* source, BookNode* dest, int32_t dimension) {
  if (source == dest) return;
  CopyEntry(*source, *dest, dimension);
}

void ChangeVectorName(BookNode* node, const char* name) {
  if (node->Name == name) return;
  deallocate(node->Name);
  node->Name = DuplicateName(name);
}

// ---- Codebooks -------------------------------------------------------------------------------

void CreateNewCodebook(Codebook& codebook, int32_t size, const Codebook& model) {
  SetVerString(codebook.VersionString, CBFILE);
  codebook.BlockSizeX = model.BlockSizeX;
  codebook.BlockSizeY = model.BlockSizeY;
  codebook.BookSize = size;
  codebook.TotalFreq = model.TotalFreq;
  codebook.BytesPerElement = model.BytesPerElement;
  codebook.MinValue = model.MinValue;
  codebook.MaxValue = model.MaxValue;
  codebook.ExtraValue = model.ExtraValue;
  ClearString(codebook.GenerationMethod);
  CreateSlots(codebook, size);
}

void CreateNewTrainingSet(Codebook& set, int32_t size, int32_t blockSizeX, int32_t blockSizeY,
                          int32_t bytesPerElement, int32_t minValue, int32_t maxValue,
                          int32_t extraValue, const char* generationMethod) {
  SetVerString(set.VersionString, TSFILE);
  set.BlockSizeX = blockSizeX;
  set.BlockSizeY = blockSizeY;
  set.BookSize = size;
  set.TotalFreq = 0;
  set.BytesPerElement = bytesPerElement;
  set.MinValue = minValue;
  set.MaxValue = maxValue;
  set.ExtraValue = extraValue;
  // Copied and cut to the field, as the text a reader hands over may be of any length.
  const std::size_t length =
      generationMethod != nullptr ? strnlen(generationMethod, kTextFieldSize - 1) : 0;
  if (length > 0) std::memcpy(set.GenerationMethod, generationMethod, length);
  set.GenerationMethod[length] = '\0';
  CreateSlots(set, size);
}

void FreeCodebook(Codebook& codebook) {
  if (codebook.Book != nullptr) {
    for (int32_t i = 0; i < codebook.AllocatedSize; i++) {
      deallocate(codebook.Book[i].Name);
      codebook.Book[i].Name = nullptr;
    }
  }
  deallocate(codebook.Elements);
  deallocate(codebook.Book);
  codebook.Elements = nullptr;
  codebook.Book = nullptr;
  codebook.AllocatedSize = 0;
}

void IncreaseCodebookSize(Codebook& codebook, int32_t size) {
  if (codebook.AllocatedSize >= size) return;
  const int32_t dimension = CodebookDimension(codebook);
  BookNode* book = AllocateArray<BookNode>(static_cast<std::size_t>(size), __LINE__);
  if (book == nullptr) {
    FatalError("ERROR: allocate CB->Book\n");
  }
  int32_t* elements = CreateElementBlock(size, dimension);
  // The entries in use keep their contents and names, their elements copied to the new block in
  // slot order; the names of the unused old slots are released and every other new slot starts
  // zeroed.
  const int32_t inUse =
      codebook.BookSize < codebook.AllocatedSize ? codebook.BookSize : codebook.AllocatedSize;
  for (int32_t i = 0; i < inUse; i++) {
    book[i] = codebook.Book[i];
    book[i].Vector = elements + static_cast<std::ptrdiff_t>(i) * dimension;
    CopyVector(codebook.Book[i].Vector, book[i].Vector, dimension);
  }
  for (int32_t i = inUse; i < codebook.AllocatedSize; i++) deallocate(codebook.Book[i].Name);
  ClearSlots(book, inUse, size, elements, dimension);
  deallocate(codebook.Elements);
  deallocate(codebook.Book);
  codebook.Book = book;
  codebook.Elements = elements;
  codebook.AllocatedSize = size;
}

void CopyCodebookHeader(const Codebook& source, Codebook& dest) {
  if (&source == &dest) return;
  CopyText(dest.VersionString, source.VersionString);
  dest.BlockSizeX = source.BlockSizeX;
  dest.BlockSizeY = source.BlockSizeY;
  dest.BookSize = source.BookSize;
  dest.TotalFreq = source.TotalFreq;
  dest.BytesPerElement = source.BytesPerElement;
  dest.MinValue = source.MinValue;
  dest.MaxValue = source.MaxValue;
  dest.ExtraValue = source.ExtraValue;
  CopyText(dest.GenerationMethod, source.GenerationMethod);
}

void CopyCodebook(const Codebook& source, Codebook& dest) {
  if (dest.AllocatedSize < source.BookSize) {
    FatalError("ERROR: Destination codebook is too small (%d -> %d).\n", source.BookSize,
               dest.AllocatedSize);
  }
  if (&source == &dest) return;
  CopyCodebookHeader(source, dest);
  const int32_t dimension = CodebookDimension(source);
  for (int32_t i = 0; i < source.BookSize; i++) {
    if (&source.Book[i] == &dest.Book[i]) continue;
    CopyEntry(source.Book[i], dest.Book[i], dimension);
  }
}

void AddCodebook(Codebook& codebook, const Codebook& other) {
  // Read the other codebook's counts first: it may be the codebook itself.
  const int32_t m = codebook.BookSize;
  const int32_t added = other.BookSize;
  const int64_t n = static_cast<int64_t>(m) + added;
  const int64_t totalFreq = static_cast<int64_t>(codebook.TotalFreq) + other.TotalFreq;
  if (n > std::numeric_limits<int32_t>::max()) {
    FatalError("ERROR: Joined codebook is too large (%lld entries).\n", static_cast<long long>(n));
  }
  if (totalFreq > std::numeric_limits<int32_t>::max()) {
    FatalError("ERROR: Total frequency of the joined codebook is too large (%lld).\n",
               static_cast<long long>(totalFreq));
  }
  IncreaseCodebookSize(codebook, static_cast<int32_t>(n));
  codebook.BookSize = static_cast<int32_t>(n);
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i < added; i++) CopyEntry(other.Book[i], codebook.Book[m + i], dimension);
  codebook.TotalFreq = static_cast<int32_t>(totalFreq);
  AddString(codebook.GenerationMethod, "++", kTextFieldSize);
}

int32_t DuplicatesInCodebook(const Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  int32_t duplicates = 0;
  for (int32_t i = 0; i + 1 < codebook.BookSize; i++) {
    for (int32_t j = i + 1; j < codebook.BookSize; j++) {
      if (CompareVectors(codebook.Book[i].Vector, codebook.Book[j].Vector, dimension) == 0) {
        duplicates++;
        break;
      }
    }
  }
  return duplicates;
}

void CodebookCentroid(const Codebook& codebook, int32_t* vector) {
  if (codebook.TotalFreq == 0) return;
  const int32_t dimension = CodebookDimension(codebook);
  int64_t* sums = AllocateArray<int64_t>(static_cast<std::size_t>(dimension), __LINE__);
  for (int32_t k = 0; k < dimension; k++) sums[k] = 0;
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    const BookNode& entry = codebook.Book[i];
    for (int32_t k = 0; k < dimension; k++) {
      sums[k] += static_cast<int64_t>(entry.Freq) * entry.Vector[k];
    }
  }
  for (int32_t k = 0; k < dimension; k++) vector[k] = RoundedMean(sums[k], codebook.TotalFreq);
  deallocate(sums);
}

void CalculateVectorMeans(Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    codebook.Book[i].VectorMean = VectorMeanOf(codebook.Book[i].Vector, dimension);
  }
}

void PrintCodebook(const Codebook& codebook) {
  const int32_t dimension = CodebookDimension(codebook);
  PrintMessage("Codebook generated: %s\n", codebook.GenerationMethod);
  PrintMessage("Vectors=%i, Totalfreq=%i \n", codebook.BookSize, codebook.TotalFreq);
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    const BookNode& entry = codebook.Book[i];
    PrintMessage("%-3i: (f=%-4i, vm=%-3i)  ", i, entry.Freq, entry.VectorMean);
    for (int32_t k = 0; k < dimension; k++) PrintMessage("%3i ", entry.Vector[k]);
    PrintMessage("\n");
  }
}
