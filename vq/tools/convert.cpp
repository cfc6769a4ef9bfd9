// Conversions between text tables, images and the codebook and training-set records.
#include "convert.h"

#include <algorithm>

#include "interfc.h"
#include "memctrl.h"

namespace {
// Fills codebook and training-set records from text tables and images, and settles which pixel
// block a codebook's vectors stand for. An image gives one vector per block, row by row; the
// merged form builds that full set first, then folds equal vectors into one entry whose frequency
// counts them. Each conversion creates the record at its final size, copies vectors and
// frequencies, sets TotalFreq and calls CalculateVectorMeans last, when the vectors are in place.
constexpr const char* kModule = "convert";
}

void TableToCodebook(const VectorTable& table, int32_t blockSizeX, int32_t blockSizeY, int kind,
                     const char* name, Codebook& codebook) {
  int32_t minValue = 0;
  int32_t maxValue = 0;
  // The range must be known before the record is created, because it decides the element width.
  TableValueRange(table, &minValue, &maxValue);
  const int32_t totalFreq = TableTotalFreq(table, name);
  CreateNewTrainingSet(codebook, table.Count, blockSizeX, blockSizeY,
                       BytesPerElementForRange(minValue, maxValue), minValue, maxValue, 0, "");
  if (kind != TSFILE) SetVerString(codebook.VersionString, kind);
  const int32_t dimension = table.Dimension;
  for (int32_t i = 0; i < table.Count; i++) {
    // Values is one flat array, row after row. The 64-bit product keeps the offset from
    // overflowing: row 70000 of dimension 40000 starts at 2800000000, beyond int32_t.
    CopyVector(table.Values + static_cast<int64_t>(i) * dimension, codebook.Book[i].Vector,
               dimension);
    codebook.Book[i].Freq = table.Freq[i];
  }
  codebook.TotalFreq = totalFreq;
  CalculateVectorMeans(codebook);
}

void ImageToTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                        Codebook& trainingSet) {
  const int32_t columns = BlockColumns(image, blockWidth);
  const int32_t rows = BlockRows(image, blockHeight);
  // Multiplied in 64 bits so that the limit can be tested before the casts below: 65536 columns by
  // 32768 rows give 2147483648, one too many.
  const int64_t count = int64_t{columns} * rows;
  if (count > 0x7FFFFFFF) {
    FatalError("ERROR: the image gives too many blocks (%lld).\n", static_cast<long long>(count));
  }
  // Channels widen the block: 4 x 4 pixels of 3 channels are stored as 12 x 4, dimension 48.
  // CodebookBlockShape divides the width back.
  CreateNewTrainingSet(trainingSet, static_cast<int32_t>(count), blockWidth * image.Channels,
                       blockHeight, image.MaxValue > 255 ? 2 : 1, 0, image.MaxValue, 0, "");
  for (int32_t row = 0; row < rows; row++) {
    for (int32_t column = 0; column < columns; column++) {
      BookNode& entry = trainingSet.Book[row * columns + column];
      ExtractBlock(image, column, row, blockWidth, blockHeight, entry.Vector);
      entry.Freq = 1;
    }
  }
  trainingSet.TotalFreq = static_cast<int32_t>(count);
  CalculateVectorMeans(trainingSet);
}

void ImageToMergedTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                              Codebook& trainingSet, int32_t* entryOfBlock) {
  Codebook all;
  ImageToTrainingSet(image, blockWidth, blockHeight, all);
  const int32_t count = all.BookSize;
  const int32_t dimension = CodebookDimension(all);
  // Sort the blocks by vector, equal vectors by position, so that every group starts with its
  // first block.
  int32_t* order = allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
  for (int32_t i = 0; i < count; i++) order[i] = i;
  // Four samples of 16 bits just fill the 64-bit key. A larger dimension or sample would lose or
  // mix bits, so those cases compare whole vectors.
  if (dimension <= 4 && all.MaxValue <= 65535) {
    // Pixels: the samples packed into one key, 16 bits each, sort in the same order.
    uint64_t* keys = allocatearray<uint64_t>(static_cast<std::size_t>(count), kModule, __LINE__);
    for (int32_t i = 0; i < count; i++) {
      uint64_t key = 0;
      for (int32_t k = 0; k < dimension; k++) {
        // The first sample ends up highest, so keys order like vectors: (1,2) gives 65538, (1,3)
        // gives 65539 and (2,0) gives 131072.
        key = (key << 16) | static_cast<uint64_t>(all.Book[i].Vector[k]);
      }
      keys[i] = key;
    }
    std::sort(order, order + count,
              [&](int32_t a, int32_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
    deallocate(keys);
  } else {
    std::sort(order, order + count, [&](int32_t a, int32_t b) {
      const int c = CompareVectors(all.Book[a].Vector, all.Book[b].Vector, dimension);
      return c != 0 ? c < 0 : a < b;
    });
  }
  int32_t* head = allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
  // Equal vectors are neighbours in order[], so comparing with the predecessor is enough. Its head
  // is already set, and copying it carries the group's first block through the whole run.
  for (int32_t s = 0; s < count; s++) {
    const int32_t i = order[s];
    const bool same =
        s > 0 && CompareVectors(all.Book[i].Vector, all.Book[order[s - 1]].Vector, dimension) == 0;
    head[i] = same ? head[order[s - 1]] : i;
  }
  // Entries in the order of the groups' first blocks; head[] becomes the entry number.
  int32_t distinct = 0;
  int32_t* entry = allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
  // A group's head is its lowest block index, so entry[head[i]] is set before a later member reads
  // it. Blocks A B A C have heads 0 1 0 3 and get entries 0 1 0 2, with distinct = 3 and
  // frequencies 2, 1, 1.
  for (int32_t i = 0; i < count; i++) {
    entry[i] = head[i] == i ? distinct++ : entry[head[i]];
  }
  CreateNewTrainingSet(trainingSet, distinct, all.BlockSizeX, all.BlockSizeY, all.BytesPerElement,
                       all.MinValue, all.MaxValue, 0, "");
  for (int32_t i = 0; i < count; i++) {
    BookNode& node = trainingSet.Book[entry[i]];
    // Only the head copies its vector; the other members would write the same values again.
    if (head[i] == i) CopyVector(all.Book[i].Vector, node.Vector, dimension);
    // Counts up from the new record's value, so entries have to start at frequency 0.
    node.Freq++;
    // When given, entryOfBlock needs room for one number per image block, not per distinct entry.
    if (entryOfBlock != nullptr) entryOfBlock[i] = entry[i];
  }
  trainingSet.TotalFreq = count;
  CalculateVectorMeans(trainingSet);
  deallocate(entry);
  deallocate(head);
  deallocate(order);
  FreeCodebook(all);
}

void CodebookBlockShape(const Image& image, const Codebook& codebook, int32_t* blockWidth,
                        int32_t* blockHeight) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t channels = image.Channels;
  // Two positive sizes are a shape the caller asks for: it is checked and left unchanged.
  // Otherwise both are replaced from the codebook.
  if (*blockWidth > 0 && *blockHeight > 0) {
    const int64_t needed = int64_t{channels} * *blockWidth * *blockHeight;
    if (needed != dimension) {
      FatalError(
          "ERROR: the codebook has dimension %d, but blocks of %d x %d pixels of %d channel%s "
          "need dimension %lld.\n",
          dimension, *blockWidth, *blockHeight, channels, channels == 1 ? "" : "s",
          static_cast<long long>(needed));
    }
    return;
  }
  // The order of the cases matters. A vector as long as the channel count is one pixel whatever
  // the codebook's shape, so 1 x 3 works for 3 channels; only after that must the width divide by
  // the channels, as 12 x 4 does to give 4 x 4 pixels.
  if (channels == 1) {
    *blockWidth = codebook.BlockSizeX;
    *blockHeight = codebook.BlockSizeY;
  } else if (dimension == channels) {
    *blockWidth = *blockHeight = 1;
  } else if (channels == 3 && codebook.BlockSizeX % channels != 0) {
    FatalError(
        "ERROR: a colour image needs a codebook of RGB colours (dimension 3), "
        "this one has dimension %d.\n",
        dimension);
  } else if (codebook.BlockSizeX % channels != 0) {
    FatalError(
        "ERROR: the codebook has dimension %d (%d x %d), but the image has %d channels: "
        "its pixels need dimension %d, its blocks of w x h pixels dimension %d x w x h "
        "(shape %dw x h).\n",
        dimension, codebook.BlockSizeX, codebook.BlockSizeY, channels, channels, channels,
        channels);
  } else {
    *blockWidth = codebook.BlockSizeX / channels;
    *blockHeight = codebook.BlockSizeY;
  }
}
