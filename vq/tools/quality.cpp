// Quality of a codebook: image coding with it and the Centroid Index.  The nearest-code searches
// over many vectors run in chunks on the worker threads, with the results of the plain loop.
#include "quality.h"

#include <cmath>
#include <cstddef>

#include "chunks.h"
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
  if (chunks::Spread(from.BookSize)) {
    // The searches in chunks into nearest, the marks after the job.
    int32_t* nearest =
        allocatearray<int32_t>(static_cast<std::size_t>(from.BookSize), kModule, __LINE__);
    chunks::ForChunks(from.BookSize, [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
      for (int64_t i = begin; i < end; i++) {
        int64_t distance = MAXDIST;
        nearest[i] = FindNearestVector(from.Book[i], to, &distance, 0, 0);
      }
    });
    for (int32_t i = 0; i < from.BookSize; i++) chosen[nearest[i]] = 1;
    deallocate(nearest);
  } else {
    for (int32_t i = 0; i < from.BookSize; i++) {
      int64_t distance = MAXDIST;
      chosen[FindNearestVector(from.Book[i], to, &distance, 0, 0)] = 1;
    }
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
  const int32_t columns = BlockColumns(image, blockWidth);
  const int32_t rows = BlockRows(image, blockHeight);
  const int64_t blocks = static_cast<int64_t>(rows) * columns;
  // Blocks in row order, each chunk with a block buffer of its own; the blocks cover disjoint
  // pixels of the output, so the chunks write disjoint pixels.
  const bool spread = chunks::Spread(blocks);
  const int64_t buffers = spread ? chunks::Count(blocks) : 1;
  int32_t* vectors = allocatearray<int32_t>(
      static_cast<std::size_t>(buffers) * static_cast<std::size_t>(dimension), kModule, __LINE__);
  const auto code = [&](int64_t begin, int64_t end, int64_t chunk) {
    BookNode block{};
    block.Vector = vectors + chunk * dimension;
    for (int64_t b = begin; b < end; b++) {
      const int32_t row = static_cast<int32_t>(b / columns);
      const int32_t column = static_cast<int32_t>(b % columns);
      ExtractBlock(image, column, row, blockWidth, blockHeight, block.Vector);
      int64_t distance = MAXDIST;
      const int32_t nearest = FindNearestVector(block, codebook, &distance, 0, 0);
      PutBlock(output, column, row, blockWidth, blockHeight, codebook.Book[nearest].Vector);
    }
  };
  if (spread) {
    chunks::ForChunks(blocks, code);
  } else {
    code(0, blocks, 0);
  }
  deallocate(vectors);
}

void PrintImageQuality(const Image& original, const Image& decoded) {
  PrintQualityFigures(ImageMeanSquaredError(original, decoded), original.MaxValue);
}

void PrintQualityFigures(double mse, int32_t peak) {
  const double psnr = PeakSignalToNoiseRatio(mse, peak);
  PrintMessage("MSE  = %.6f\n", mse);
  if (std::isinf(psnr)) {
    PrintMessage("PSNR = infinite (the images are equal)\n");
  } else {
    PrintMessage("PSNR = %.4f dB (peak %d)\n", psnr, peak);
  }
}

double PaletteMeanSquaredError(const Image& image, const Codebook& palette,
                               const int32_t* indices) {
  // The integer sum of ImageMeanSquaredError, so the figure is the same to the last bit.
  const int64_t pixels = int64_t{image.Width} * image.Height;
  int64_t sum = 0;
  for (int64_t p = 0; p < pixels; p++) {
    const uint16_t* sample = image.Samples + p * image.Channels;
    const int32_t* code = palette.Book[indices[p]].Vector;
    for (int32_t c = 0; c < image.Channels; c++) {
      const int64_t d = int64_t{sample[c]} - code[c];
      sum += d * d;
    }
  }
  return static_cast<double>(sum) / static_cast<double>(pixels * image.Channels);
}
