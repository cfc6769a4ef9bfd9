// Conversions between text tables, images and the codebook and training-set records.
#include "convert.h"

#include <algorithm>
#include <cstring>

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

namespace {

// The layout of the blocks of an image, ending the program when a block's vector would have more
// elements than a vector holds or there are more blocks than a training set holds.
BlockLayout CheckedLayout(const Image& image, int32_t blockWidth, int32_t blockHeight) {
  const BlockLayout layout =
      ImageBlockLayout(image.Width, image.Height, image.Channels, blockWidth, blockHeight);
  if (layout.Dimension > 0x7FFFFFFF) {
    FatalError(
        "ERROR: blocks of %d x %d pixels of %d channel%s have more elements than a vector holds "
        "(2147483647).\n",
        blockWidth, blockHeight, image.Channels, image.Channels == 1 ? "" : "s");
  }
  if (layout.Blocks > 0x7FFFFFFF) {
    FatalError("ERROR: the image gives too many blocks (%lld).\n",
               static_cast<long long>(layout.Blocks));
  }
  return layout;
}

// A hash of the vector's elements (64-bit multiply and xor-shift mixing).
uint64_t HashOf(const int32_t* vector, int32_t dimension) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(dimension);
  for (int32_t k = 0; k < dimension; k++) {
    h = (h ^ static_cast<uint32_t>(vector[k])) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h;
}

// The distinct vectors met so far, in the order they were first met, with their counts, and an
// open-addressing table of their numbers (-1 for a free slot) of a power of two slots, at most
// half of them used.
struct DistinctVectors {
  int32_t Dimension;
  int32_t Count;
  int32_t Capacity;  // vectors the arrays hold
  int32_t Blocks;    // the most there can be: the arrays never grow beyond it
  int32_t* Values;   // Capacity x Dimension
  int32_t* Freq;     // Capacity
  int64_t Slots;     // a power of two
  int32_t* Table;    // Slots
};

void CreateDistinctVectors(DistinctVectors& set, int32_t dimension, int32_t blocks) {
  set.Dimension = dimension;
  set.Count = 0;
  set.Blocks = blocks;
  set.Capacity = std::min(64, blocks);
  set.Values =
      allocatearray<int32_t>(static_cast<std::size_t>(set.Capacity) * dimension, kModule, __LINE__);
  set.Freq = allocatearray<int32_t>(static_cast<std::size_t>(set.Capacity), kModule, __LINE__);
  set.Slots = 128;
  set.Table = allocatearray<int32_t>(static_cast<std::size_t>(set.Slots), kModule, __LINE__);
  std::fill(set.Table, set.Table + set.Slots, -1);
}

void FreeDistinctVectors(DistinctVectors& set) {
  deallocate(set.Values);
  deallocate(set.Freq);
  deallocate(set.Table);
  set = DistinctVectors{};
}

// The table slot of the vector: where it is, or the free slot where it would go.
int64_t SlotOf(const DistinctVectors& set, const int32_t* vector, uint64_t hash) {
  const std::size_t bytes = sizeof(int32_t) * static_cast<std::size_t>(set.Dimension);
  for (int64_t slot = static_cast<int64_t>(hash & static_cast<uint64_t>(set.Slots - 1));;
       slot = (slot + 1) & (set.Slots - 1)) {
    const int32_t i = set.Table[slot];
    if (i < 0) return slot;
    if (std::memcmp(set.Values + static_cast<int64_t>(i) * set.Dimension, vector, bytes) == 0) {
      return slot;
    }
  }
}

// Doubles the table and puts every vector into it again.
void GrowTable(DistinctVectors& set) {
  deallocate(set.Table);
  set.Slots *= 2;
  set.Table = allocatearray<int32_t>(static_cast<std::size_t>(set.Slots), kModule, __LINE__);
  std::fill(set.Table, set.Table + set.Slots, -1);
  for (int32_t i = 0; i < set.Count; i++) {
    const int32_t* vector = set.Values + static_cast<int64_t>(i) * set.Dimension;
    set.Table[SlotOf(set, vector, HashOf(vector, set.Dimension))] = i;
  }
}

// Makes room for at least one more vector in the arrays.
void GrowArrays(DistinctVectors& set) {
  const int64_t capacity = std::min<int64_t>(int64_t{set.Capacity} * 2, set.Blocks);
  const std::size_t elements = static_cast<std::size_t>(capacity) * set.Dimension;
  int32_t* values = allocatearray<int32_t>(elements, kModule, __LINE__);
  std::memcpy(values, set.Values,
              sizeof(int32_t) * set.Count * static_cast<std::size_t>(set.Dimension));
  deallocate(set.Values);
  set.Values = values;
  int32_t* freq = allocatearray<int32_t>(static_cast<std::size_t>(capacity), kModule, __LINE__);
  std::memcpy(freq, set.Freq, sizeof(int32_t) * static_cast<std::size_t>(set.Count));
  deallocate(set.Freq);
  set.Freq = freq;
  set.Capacity = static_cast<int32_t>(capacity);
}

// The number of the vector among the distinct ones, adding it (count 1) when it is new, or adding
// one to its count.
int32_t AddVector(DistinctVectors& set, const int32_t* vector) {
  const uint64_t hash = HashOf(vector, set.Dimension);
  int64_t slot = SlotOf(set, vector, hash);
  if (set.Table[slot] >= 0) {
    set.Freq[set.Table[slot]]++;
    return set.Table[slot];
  }
  if (set.Count == set.Capacity) GrowArrays(set);
  if (int64_t{set.Count} + 1 > set.Slots / 2) {
    GrowTable(set);
    slot = SlotOf(set, vector, hash);
  }
  const int32_t i = set.Count++;
  std::memcpy(set.Values + static_cast<int64_t>(i) * set.Dimension, vector,
              sizeof(int32_t) * static_cast<std::size_t>(set.Dimension));
  set.Freq[i] = 1;
  set.Table[slot] = i;
  return i;
}

}  // namespace

void ImageToTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                        Codebook& trainingSet) {
  const BlockLayout layout = CheckedLayout(image, blockWidth, blockHeight);
  const auto columns = static_cast<int32_t>(layout.Columns);
  const auto rows = static_cast<int32_t>(layout.Rows);
  const auto count = static_cast<int32_t>(layout.Blocks);
  CreateNewTrainingSet(trainingSet, count, blockWidth * image.Channels, blockHeight,
                       image.MaxValue > 255 ? 2 : 1, 0, image.MaxValue, 0, "");
  for (int32_t row = 0; row < rows; row++) {
    for (int32_t column = 0; column < columns; column++) {
      BookNode& entry = trainingSet.Book[int64_t{row} * columns + column];
      ExtractBlock(image, column, row, blockWidth, blockHeight, entry.Vector);
      entry.Freq = 1;
    }
  }
  trainingSet.TotalFreq = count;
  CalculateVectorMeans(trainingSet);
}

void ImageToMergedTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                              Codebook& trainingSet, int32_t* entryOfBlock) {
  // Block by block, row by row, into the distinct vectors: each block costs its entry number, and
  // only distinct vectors are kept; the entries come out in the order of their first blocks.
  const BlockLayout layout = CheckedLayout(image, blockWidth, blockHeight);
  const auto columns = static_cast<int32_t>(layout.Columns);
  const auto rows = static_cast<int32_t>(layout.Rows);
  const auto dimension = static_cast<int32_t>(layout.Dimension);
  DistinctVectors distinct;
  CreateDistinctVectors(distinct, dimension, static_cast<int32_t>(layout.Blocks));
  int32_t* block = allocatearray<int32_t>(static_cast<std::size_t>(dimension), kModule, __LINE__);
  for (int32_t row = 0; row < rows; row++) {
    for (int32_t column = 0; column < columns; column++) {
      ExtractBlock(image, column, row, blockWidth, blockHeight, block);
      const int32_t entry = AddVector(distinct, block);
      if (entryOfBlock != nullptr) entryOfBlock[int64_t{row} * columns + column] = entry;
    }
  }
  deallocate(block);
  deallocate(distinct.Table);  // not needed any more: its room goes to the training set
  distinct.Table = nullptr;
  CreateNewTrainingSet(trainingSet, distinct.Count, blockWidth * image.Channels, blockHeight,
                       image.MaxValue > 255 ? 2 : 1, 0, image.MaxValue, 0, "");
  for (int32_t i = 0; i < distinct.Count; i++) {
    CopyVector(distinct.Values + static_cast<int64_t>(i) * dimension, trainingSet.Book[i].Vector,
               dimension);
    trainingSet.Book[i].Freq = distinct.Freq[i];
  }
  trainingSet.TotalFreq = static_cast<int32_t>(layout.Blocks);
  CalculateVectorMeans(trainingSet);
  FreeDistinctVectors(distinct);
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
