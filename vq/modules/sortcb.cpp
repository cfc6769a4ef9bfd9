/*
 * Orders codebook entries by a chosen key, then rereads them to confirm the result. SortCodebook
 * maps the mode to a strict comes-before comparator and hands it to QuickSort with the dimension
 * as the pass-through parameter. The confirmation tests each neighbouring pair with its own
 * per-mode condition instead of calling the comparators. Entries with equal keys may end up in
 * either order, as QuickSort is not stable.
 */
#include "sortcb.h"

#include "interfc.h"
#include "sort.h"

const char* const SortModeStr[5] = {"DATA_DESCENDING", "FREQ_DESCENDING", "DATA_ASCENDING",
                                    "FREQ_ASCENDING", "VECTOR_MEAN"};

namespace {

inline const BookNode* Node(const void* p) {
  return static_cast<const BookNode*>(p);
}

// The data comparators receive the dimension through the parameter pointer.
inline int32_t Dimension(void* parameter) {
  return *static_cast<const int32_t*>(parameter);
}

// True when vector a is greater than vector b in data order (CompareVectors).
inline bool Greater(const int32_t* a, const int32_t* b, int32_t dimension) {
  return CompareVectors(a, b, dimension) > 0;
}

int cmpDataDes(const void* a, const void* b, void* parameter) {
  return Greater(Node(a)->Vector, Node(b)->Vector, Dimension(parameter)) ? 1 : 0;
}

// Swaps the operands instead of negating cmpDataDes, so equal vectors still give 0 both ways;
// QuickSort's scans need that to stop at the pivot.
int cmpDataAsc(const void* a, const void* b, void* parameter) {
  return Greater(Node(b)->Vector, Node(a)->Vector, Dimension(parameter)) ? 1 : 0;
}

int cmpFreqAsc(const void* a, const void* b, void*) {
  return Node(a)->Freq < Node(b)->Freq ? 1 : 0;
}

int cmpVecMean(const void* a, const void* b, void*) {
  return Node(a)->VectorMean < Node(b)->VectorMean ? 1 : 0;
}

// True when the pair (earlier, later) breaks the order of the mode.
bool OutOfOrder(const BookNode& earlier, const BookNode& later, int mode, int32_t dimension) {
  switch (mode) {
    case DATA_DESCENDING:
      return Greater(later.Vector, earlier.Vector, dimension);
    case FREQ_DESCENDING:
      return later.Freq > earlier.Freq;
    case DATA_ASCENDING:
      return Greater(earlier.Vector, later.Vector, dimension);
    case FREQ_ASCENDING:
      return earlier.Freq > later.Freq;
    case VECTOR_MEAN:
      return earlier.VectorMean > later.VectorMean;
    default:
      return false;
  }
}

void ValidityOfCodebookSorting(const Codebook& codebook, int mode) {
  // Keeps mode - 1 within 0 .. 4 for the name lookup below.
  if (mode < DATA_DESCENDING || mode > VECTOR_MEAN) return;
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i + 1 < codebook.BookSize; ++i) {
    if (OutOfOrder(codebook.Book[i], codebook.Book[i + 1], mode, dimension)) {
      ErrorMessage("ERROR: Sorting CodeBook (mode=%s) was NOT valid.\n", SortModeStr[mode - 1]);
    }
  }
}

}  // namespace

int cmpFreqDes(const void* a, const void* b, void*) {
  return Node(a)->Freq > Node(b)->Freq ? 1 : 0;
}

void SortCodebook(Codebook& codebook, int mode) {
  // An empty book must leave here: QuickSort would push the range 0 .. -1 and end the program.
  if (codebook.BookSize <= 0 || mode <= 0) return;
  SortComparator before = nullptr;
  switch (mode) {
    case DATA_DESCENDING:
      before = cmpDataDes;
      break;
    case FREQ_DESCENDING:
      before = cmpFreqDes;
      break;
    case DATA_ASCENDING:
      before = cmpDataAsc;
      break;
    case FREQ_ASCENDING:
      before = cmpFreqAsc;
      break;
    case VECTOR_MEAN:
      before = cmpVecMean;
      break;
    default:
      FatalError("ERROR: SortCodebook Mode=%i\n", mode);
  }
  // A local is enough, since the comparators read it through the pointer only while QuickSort
  // runs.
  int32_t dimension = CodebookDimension(codebook);
  QuickSort(codebook.Book, codebook.BookSize, static_cast<int32_t>(sizeof(BookNode)), &dimension,
            before);
  ValidityOfCodebookSorting(codebook, mode);
}
