#include "quality.h"

#include "convert.h"
#include "interfc.h"
#include "memctrl.h"

namespace {
constexpr const char* kModule = "quality";
}

int32_t CountOrphans(const Codebook& from, const Codebook& to) {
  int32_t* chosen =
      allocatearray<int32_t>(static_cast<std::size_t>(to.BookSize), kModule, __LINE__);
  for (int32_t j = 0; j < to.BookSize; j++) chosen[j] = 0;
  for (int32_t i = 0; i < from.BookSize; i++) {
    int64_t distance = MAXDIST;
    chosen[FindNearestVector(from.Book[i], to, &distance, 0, 0)] = 1;
  }
  int32_t orphans = 0;
  for (int32_t j = 0; j < to.BookSize; j++) orphans += chosen[j] == 0;
  deallocate(chosen);
  return orphans;
}

int32_t CentroidIndex(const Codebook& a, const Codebook& b) {
  const int32_t ab = CountOrphans(a, b);
  const int32_t ba = CountOrphans(b, a);
  return ab > ba ? ab : ba;
}

void DecodeImage(const Image& image, const Codebook& codebook, Image& output) {
  const int32_t dimension = CodebookDimension(codebook);
  int32_t blockWidth = 0;
  int32_t blockHeight = 0;
  CodebookBlockShape(image, codebook, &blockWidth, &blockHeight);
  CreateImage(output, image.Width, image.Height, image.Channels, image.MaxValue);
  BookNode block;
  CreateEmptyNode(&block, dimension);
  const int32_t columns = BlockColumns(image, blockWidth);
  const int32_t rows = BlockRows(image, blockHeight);
  for (int32_t row = 0; row < rows; row++) {
    for (int32_t column = 0; column < columns; column++) {
      ExtractBlock(image, column, row, blockWidth, blockHeight, block.Vector);
      int64_t distance = MAXDIST;
      const int32_t nearest = FindNearestVector(block, codebook, &distance, 0, 0);
      PutBlock(output, column, row, blockWidth, blockHeight, codebook.Book[nearest].Vector);
    }
  }
  FreeNode(&block);
}
