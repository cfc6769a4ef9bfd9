// Sum-ordered search: the element sums and the start of a walk (the rest is inline in the header).
#include "sumorder.h"

#include <algorithm>

namespace sumorder {

int64_t ElementSum(const int32_t* vector, int32_t dimension) {
  int64_t sum = 0;
  for (int32_t k = 0; k < dimension; ++k) sum += vector[k];
  return sum;
}

void ElementSums(const Codebook& book, int64_t* sums) {
  const int32_t dimension = CodebookDimension(book);
  for (int32_t j = 0; j < book.BookSize; ++j) sums[j] = ElementSum(book.Book[j].Vector, dimension);
}

int32_t FirstAtOrAbove(const int32_t* codes, int32_t n, const int64_t* sums, int64_t sx) {
  return static_cast<int32_t>(
      std::lower_bound(codes, codes + n, sx, [sums](int32_t j, int64_t s) { return sums[j] < s; }) -
      codes);
}

}  // namespace sumorder
