// vqtool quantize: merging of the image's pixels or blocks, the local search within its budget,
// the mapping to the codebook (with or without dithering) and the output image.
#include "quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert.h"
#include "driver.h"
#include "file.h"
#include "interfc.h"
#include "ls.h"
#include "memctrl.h"
#include "progress.h"
#include "quality.h"
#include "sumsearch.h"
#include "workers.h"

namespace {

constexpr const char* kModule = "quantize";

bool EndsWithPng(const char* name) {
  const std::size_t n = std::strlen(name);
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'p' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'g';
}

// The fully transparent pixels of an image with alpha, taken out of its merged training set.
struct TransparentPixels {
  int32_t Freq;       // how many there are
  int32_t Colour[4];  // their rounded mean, alpha (the last channel) 0
};

// Removes the entries of alpha 0 (the last element) from the merged training set, keeping the
// order of the others, and renumbers entryOfBlock: -1 for a transparent pixel.
void SetTransparentPixelsApart(Codebook& trainingSet, int32_t* entryOfBlock, int64_t blocks,
                               TransparentPixels& transparent) {
  const int32_t dimension = CodebookDimension(trainingSet);
  int32_t* renumbered =
      allocatearray<int32_t>(static_cast<std::size_t>(trainingSet.BookSize), kModule, __LINE__);
  int64_t sums[4] = {};
  int32_t kept = 0;
  transparent = TransparentPixels{};
  for (int32_t t = 0; t < trainingSet.BookSize; t++) {
    const BookNode& entry = trainingSet.Book[t];
    if (entry.Vector[dimension - 1] == 0) {
      for (int32_t k = 0; k < dimension; k++) sums[k] += int64_t{entry.Freq} * entry.Vector[k];
      transparent.Freq += entry.Freq;
      renumbered[t] = -1;
    } else {
      if (kept != t) CopyNode(&entry, &trainingSet.Book[kept], dimension);
      renumbered[t] = kept++;
    }
  }
  if (transparent.Freq > 0) {
    for (int32_t k = 0; k < dimension; k++) {
      transparent.Colour[k] = RoundedMean(sums[k], transparent.Freq);
    }
    for (int64_t p = 0; p < blocks; p++) entryOfBlock[p] = renumbered[entryOfBlock[p]];
    trainingSet.BookSize = kept;
    trainingSet.TotalFreq -= transparent.Freq;
  }
  deallocate(renumbered);
}

// floor(a / 16) for any sign.
int32_t FloorSixteenth(int32_t a) {
  return a >= 0 ? a / 16 : -((-a + 15) / 16);
}

}  // namespace

void MapToPalette(const Image& image, const Codebook& palette, int32_t* indices) {
  BookNode pixel;
  CreateEmptyNode(&pixel, image.Channels);
  const int64_t pixels = int64_t{image.Width} * image.Height;
  for (int64_t p = 0; p < pixels; p++) {
    std::copy_n(image.Samples + p * image.Channels, image.Channels, pixel.Vector);
    int64_t distance = MAXDIST;
    indices[p] = FindNearestVector(pixel, palette, &distance, 0, 0);
  }
  FreeNode(&pixel);
}

void DitherToPalette(const Image& image, const Codebook& palette, int32_t* indices,
                     int32_t transparentEntry) {
  const int32_t channels = image.Channels;
  // The entries a pixel that is not fully transparent may take: a view of the first ones.
  Codebook others = palette;
  if (transparentEntry >= 0 && palette.BookSize > 1) others.BookSize = palette.BookSize - 1;
  const int64_t rowSamples = int64_t{image.Width} * channels;
  // Errors received, in sixteenths: the current row and the next, with a spare pixel at each end.
  const std::size_t room = static_cast<std::size_t>(rowSamples + 2 * channels);
  int32_t* current = allocatearray<int32_t>(room, kModule, __LINE__);
  int32_t* next = allocatearray<int32_t>(room, kModule, __LINE__);
  std::fill(current, current + room, 0);
  std::fill(next, next + room, 0);
  BookNode pixel;
  CreateEmptyNode(&pixel, channels);
  for (int32_t y = 0; y < image.Height; y++) {
    for (int32_t x = 0; x < image.Width; x++) {
      const uint16_t* in = ImagePixel(image, x, y);
      if (transparentEntry >= 0 && in[channels - 1] == 0) {
        indices[int64_t{y} * image.Width + x] = transparentEntry;
        continue;
      }
      int32_t* received = current + (x + 1) * channels;
      for (int32_t c = 0; c < channels; c++) {
        pixel.Vector[c] = std::clamp(in[c] + FloorSixteenth(received[c] + 8), 0, image.MaxValue);
      }
      int64_t distance = MAXDIST;
      const int32_t chosen = FindNearestVector(pixel, others, &distance, 0, 0);
      indices[int64_t{y} * image.Width + x] = chosen;
      const int32_t* code = palette.Book[chosen].Vector;
      int32_t* below = next + (x + 1) * channels;
      for (int32_t c = 0; c < channels; c++) {
        const int32_t error = pixel.Vector[c] - code[c];
        received[channels + c] += 7 * error;
        below[-channels + c] += 3 * error;
        below[c] += 5 * error;
        below[channels + c] += error;
      }
    }
    std::swap(current, next);
    std::fill(next, next + room, 0);
  }
  FreeNode(&pixel);
  deallocate(next);
  deallocate(current);
}

void QuantizeImage(const char* const* names, int nameCount, const QuantizeSettings& settings) {
  // The time budget counts from the start of the command: reading and merging are part of it.
  SetLSRunLimits(settings.Iterations > 30000 ? settings.Iterations : 0, settings.Seconds);
  const char* imageName = names[0];
  const char* outName = names[1];
  char* codebookName = nullptr;
  if (nameCount > 2) {
    codebookName = allocatearray<char>(std::strlen(names[2]) + 8, kModule, __LINE__);
    std::strcpy(codebookName, names[2]);
    CheckFileName(codebookName, "cb");
    // The image and the codebook are two outputs: one name for both would leave only one of them.
    if (EqualFileNames(outName, codebookName) || SameFile(outName, codebookName)) {
      FatalError("%s", kNameClashMessage);
    }
  }
  CheckInputIsNoFolder(imageName);
  CheckOutputBeforeRun(outName, settings.Overwrite, ExistingOutput::kReadableFile,
                       {imageName, codebookName});
  if (codebookName != nullptr) {
    CheckOutputBeforeRun(codebookName, settings.Overwrite, ExistingOutput::kReadableFile,
                         {imageName, outName});
  }
  const bool pixels = settings.BlockWidth == 1 && settings.BlockHeight == 1;
  ImageNeeds needs = {};
  needs.Limit = settings.MemoryLimit;
  needs.TrainingSet = 2;
  needs.BlockWidth = settings.BlockWidth;
  needs.BlockHeight = settings.BlockHeight;
  needs.DecodedImage = 1;
  needs.Search = 1;
  Image image;
  {
    FILE* in = OpenFile(imageName, kFileModeRead, 0);
    ReadImage(in, imageName, image, &needs);
    FileClose(in);
  }
  CheckImageName(outName, image);
  if (settings.Dither && !pixels) {
    FatalError("ERROR: --dither works on pixels; it cannot be used with --block %dx%d.\n",
               settings.BlockWidth, settings.BlockHeight);
  }
  Codebook trainingSet;
  const int64_t blockCount =
      int64_t{BlockColumns(image, settings.BlockWidth)} * BlockRows(image, settings.BlockHeight);
  // The entry of every block, which becomes the code vector of every pixel in place.
  int32_t* entryOfBlock =
      allocatearray<int32_t>(static_cast<std::size_t>(blockCount), kModule, __LINE__);
  ImageToMergedTrainingSet(image, settings.BlockWidth, settings.BlockHeight, trainingSet,
                           entryOfBlock);
  PrintMessage("%s: %d x %d %s image, %d distinct %s of %d\n", imageName, image.Width, image.Height,
               image.Channels == 1   ? "grayscale"
               : image.Channels == 2 ? "grayscale and alpha"
               : image.Channels == 3 ? "colour"
                                     : "RGB and alpha",
               trainingSet.BookSize,
               pixels ? (trainingSet.BookSize == 1 ? "pixel" : "pixels")
                      : (trainingSet.BookSize == 1 ? "block" : "blocks"),
               trainingSet.TotalFreq);

  // Fully transparent pixels keep alpha 0: they leave the search and share one code vector of
  // their own, alpha 0 and their rounded mean colour, after the others.
  const bool alpha = image.Channels == 2 || image.Channels == 4;
  TransparentPixels transparent = {};
  if (pixels && alpha)
    SetTransparentPixelsApart(trainingSet, entryOfBlock, blockCount, transparent);
  const int32_t distinct = trainingSet.BookSize + (transparent.Freq > 0 ? 1 : 0);
  const int32_t size = std::min(settings.CodebookSize, distinct);
  const int32_t searched = size - (transparent.Freq > 0 ? 1 : 0);
  if (transparent.Freq > 0) {
    PrintMessage("%d fully transparent pixel%s: one code vector of alpha 0\n", transparent.Freq,
                 transparent.Freq == 1 ? "" : "s");
  }
  if (size < settings.CodebookSize) {
    PrintMessage(
        "Codebook size %d: the image has only %d distinct %s\n", size, distinct,
        pixels ? (distinct == 1 ? "pixel" : "pixels") : (distinct == 1 ? "block" : "blocks"));
  }

  // The search: the spread initial codebook and the error-weighted swap, the choice for short
  // budgets.
  Codebook codebook;
  CreateNewCodebook(codebook, searched, trainingSet);
  if (searched > 0) {
    CheckDistanceRange(trainingSet, nullptr);
    Partitioning partitioning;
    CreateNewPartitioning(partitioning, trainingSet, searched);
    SetLSParameters(0, kErrorWeightedSwap, 2, std::min(settings.Iterations, 30000), searched,
                    searched, 0);
    SetLSInitialCodebook(kSpreadInitial);
    SetLSSeed(settings.Seed);
    platform::SetWorkerThreads(settings.Threads);
    double error = 0.0;
    // The blank keeps the label apart from errors of 10000 and more, which "%9.4f" does not pad.
    constexpr const char* kErrorLabel = "Search error per element: ";
    PrintMessage("%s", kErrorLabel);  // the search ends the line with its final error
    ProgressLine progress;
    BeginProgressLine(progress, "iteration", kErrorLabel);
    SetLSProgress(&progress);
    IterateByLocalSearch(trainingSet, codebook, partitioning, 0, &error);
    SetLSProgress(nullptr);
    PrintMessage("\n");
    SetLSRunLimits(0, 0.0);
    SetLSInitialCodebook(kRandomInitial);
    FreePartitioning(partitioning);
  }

  // Every pixel's code vector, in place of its entry number.
  int32_t* indices = entryOfBlock;
  if (pixels && !settings.Dither) {
    // The nearest code vector of every distinct pixel, by the sum-ordered search (exactly what
    // MapToPalette finds), then of every pixel through its entry; a transparent pixel (entry -1)
    // takes the transparent code vector, the one after the searched ones.
    int32_t* codeOfEntry = allocatearray<int32_t>(
        static_cast<std::size_t>(trainingSet.BookSize) + 1, kModule, __LINE__);
    if (searched > 0) {
      SumOrder order;
      CreateSumOrder(order, trainingSet, searched);
      OrderCodesBySum(order, codebook, nullptr);
      for (int32_t t = 0; t < trainingSet.BookSize; t++) {
        int64_t distance = MAXDIST;
        codeOfEntry[t] = FindNearestVectorBySum(order, trainingSet, codebook, t, 0, &distance);
      }
      FreeSumOrder(order);
    } else {
      for (int32_t t = 0; t < trainingSet.BookSize; t++) codeOfEntry[t] = 0;
    }
    for (int64_t p = 0; p < blockCount; p++) {
      indices[p] = indices[p] < 0 ? searched : codeOfEntry[indices[p]];
    }
    deallocate(codeOfEntry);
  }
  if (transparent.Freq > 0) {
    IncreaseCodebookSize(codebook, searched + 1);
    BookNode& entry = codebook.Book[searched];
    CopyVector(transparent.Colour, entry.Vector, image.Channels);
    entry.Freq = transparent.Freq;
    entry.VectorMean = 0;
    codebook.BookSize = searched + 1;
  }
  const int32_t transparentEntry = transparent.Freq > 0 ? searched : -1;
  if (pixels && settings.Dither) DitherToPalette(image, codebook, indices, transparentEntry);

  // The output image: a palette PNG from the indices, otherwise the coded samples.
  Image decoded = {};
  const bool palettePng =
      pixels && size <= 256 && image.Channels > 1 && image.MaxValue == 255 && EndsWithPng(outName);
  double mse = 0.0;
  if (palettePng) {
    mse = PaletteMeanSquaredError(image, codebook, indices);
  } else if (pixels) {
    CreateImage(decoded, image.Width, image.Height, image.Channels, image.MaxValue);
    for (int64_t p = 0; p < blockCount; p++) {
      const int32_t* code = codebook.Book[indices[p]].Vector;
      for (int32_t c = 0; c < image.Channels; c++) {
        decoded.Samples[p * image.Channels + c] =
            static_cast<uint16_t>(std::clamp(code[c], 0, image.MaxValue));
      }
    }
    mse = ImageMeanSquaredError(image, decoded);
  } else {
    DecodeImage(image, codebook, decoded);
    if (alpha) {
      // Blocks carry no code vector of their own for transparent pixels: their alpha stays 0.
      for (int64_t p = 0; p < int64_t{image.Width} * image.Height; p++) {
        const int64_t a = p * image.Channels + image.Channels - 1;
        if (image.Samples[a] == 0) decoded.Samples[a] = 0;
      }
    }
    mse = ImageMeanSquaredError(image, decoded);
  }
  FILE* out = OpenFile(outName, kFileModeWrite, settings.Overwrite);
  if (palettePng) {
    uint8_t* paletteIndices =
        allocatearray<uint8_t>(static_cast<std::size_t>(blockCount), kModule, __LINE__);
    for (int64_t p = 0; p < blockCount; p++) paletteIndices[p] = static_cast<uint8_t>(indices[p]);
    int32_t* entries =
        allocatearray<int32_t>(static_cast<std::size_t>(size) * image.Channels, kModule, __LINE__);
    for (int32_t i = 0; i < size; i++) {
      CopyVector(codebook.Book[i].Vector, entries + i * image.Channels, image.Channels);
    }
    const PaletteImage palette = {image.Width, image.Height, image.Channels,
                                  size,        entries,      paletteIndices};
    WritePalettePng(out, outName, palette);
    deallocate(entries);
    deallocate(paletteIndices);
  } else {
    WriteImage(out, outName, decoded, 0);
  }
  if (FileClose(out) != 0) ExitProcessing(-1);
  if (codebookName != nullptr) WriteCodebook(codebookName, codebook, settings.Overwrite);

  if (palettePng) {
    PrintMessage("%s: palette PNG of %d colour%s, %d bit%s per pixel%s\n", outName, size,
                 size == 1 ? "" : "s", PaletteBitDepth(size), PaletteBitDepth(size) == 1 ? "" : "s",
                 settings.Dither ? ", dithered" : "");
  } else {
    PrintMessage("%s: %s image coded with %d code vector%s%s\n", outName,
                 image.Channels == 1 ? "grayscale" : "full-colour", size, size == 1 ? "" : "s",
                 settings.Dither ? ", dithered" : "");
  }
  if (codebookName != nullptr)
    PrintMessage("%s: codebook of %d code vector%s\n", codebookName, size, size == 1 ? "" : "s");
  PrintQualityFigures(mse, image.MaxValue);
  if (!palettePng) FreeImage(decoded);
  FreeCodebook(codebook);
  FreeCodebook(trainingSet);
  deallocate(entryOfBlock);
  FreeImage(image);
  if (codebookName != nullptr) deallocate(codebookName);
}
