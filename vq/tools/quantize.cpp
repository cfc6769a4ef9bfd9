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
#include "workers.h"

namespace {

constexpr const char* kModule = "quantize";

bool EndsWithPng(const char* name) {
  const std::size_t n = std::strlen(name);
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'p' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'g';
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
    CopyVector(image.Samples + p * image.Channels, pixel.Vector, image.Channels);
    int64_t distance = MAXDIST;
    indices[p] = FindNearestVector(pixel, palette, &distance, 0, 0);
  }
  FreeNode(&pixel);
}

void DitherToPalette(const Image& image, const Codebook& palette, int32_t* indices) {
  const int32_t channels = image.Channels;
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
      const int32_t* in = ImagePixel(image, x, y);
      int32_t* received = current + (x + 1) * channels;
      for (int32_t c = 0; c < channels; c++) {
        pixel.Vector[c] = std::clamp(in[c] + FloorSixteenth(received[c] + 8), 0, image.MaxValue);
      }
      int64_t distance = MAXDIST;
      const int32_t chosen = FindNearestVector(pixel, palette, &distance, 0, 0);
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
  Image image;
  {
    FILE* in = OpenFile(imageName, kFileModeRead, 0);
    ReadImage(in, imageName, image);
    FileClose(in);
  }
  CheckImageName(outName, image);
  const bool pixels = settings.BlockWidth == 1 && settings.BlockHeight == 1;
  if (settings.Dither && !pixels) {
    FatalError("ERROR: --dither works on pixels; it cannot be used with --block %dx%d.\n",
               settings.BlockWidth, settings.BlockHeight);
  }
  Codebook trainingSet;
  const int64_t blockCount =
      int64_t{BlockColumns(image, settings.BlockWidth)} * BlockRows(image, settings.BlockHeight);
  int32_t* entryOfBlock =
      allocatearray<int32_t>(static_cast<std::size_t>(blockCount), kModule, __LINE__);
  ImageToMergedTrainingSet(image, settings.BlockWidth, settings.BlockHeight, trainingSet,
                           entryOfBlock);
  const int32_t size = std::min(settings.CodebookSize, trainingSet.BookSize);
  PrintMessage("%s: %d x %d %s image, %d distinct %s of %d\n", imageName, image.Width, image.Height,
               image.Channels == 1   ? "grayscale"
               : image.Channels == 2 ? "grayscale and alpha"
               : image.Channels == 3 ? "colour"
                                     : "RGB and alpha",
               trainingSet.BookSize, pixels ? "pixels" : "blocks", trainingSet.TotalFreq);
  if (size < settings.CodebookSize) {
    PrintMessage("Codebook size %d: the image has only %d distinct %s\n", size,
                 trainingSet.BookSize, pixels ? "pixels" : "blocks");
  }

  // The search: the spread initial codebook and the error-weighted swap, the choice for short
  // budgets.
  CheckDistanceRange(trainingSet, nullptr);
  Codebook codebook;
  CreateNewCodebook(codebook, size, trainingSet);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, trainingSet, size);
  SetLSParameters(0, kErrorWeightedSwap, 2, std::min(settings.Iterations, 30000), size, size, 0);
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

  // The output image.
  Image decoded;
  const bool palettePng =
      pixels && size <= 256 && image.Channels > 1 && image.MaxValue == 255 && EndsWithPng(outName);
  uint8_t* paletteIndices = nullptr;
  if (pixels) {
    const int64_t count = int64_t{image.Width} * image.Height;
    int32_t* indices = allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
    if (settings.Dither) {
      DitherToPalette(image, codebook, indices);
    } else {
      // The nearest code vector of every distinct pixel, by the sum-ordered search (exactly what
      // MapToPalette finds), then of every pixel through its entry.
      int32_t* codeOfEntry =
          allocatearray<int32_t>(static_cast<std::size_t>(trainingSet.BookSize), kModule, __LINE__);
      lsdetail::SumOrder order;
      lsdetail::CreateSumOrder(order, trainingSet, size);
      lsdetail::OrderCodesBySum(order, codebook, nullptr);
      for (int32_t t = 0; t < trainingSet.BookSize; t++) {
        int64_t distance = MAXDIST;
        codeOfEntry[t] =
            lsdetail::FindNearestVectorBySum(order, trainingSet, codebook, t, 0, &distance);
      }
      lsdetail::FreeSumOrder(order);
      for (int64_t p = 0; p < count; p++) indices[p] = codeOfEntry[entryOfBlock[p]];
      deallocate(codeOfEntry);
    }
    CreateImage(decoded, image.Width, image.Height, image.Channels, image.MaxValue);
    for (int64_t p = 0; p < count; p++) {
      CopyVector(codebook.Book[indices[p]].Vector, decoded.Samples + p * image.Channels,
                 image.Channels);
    }
    if (palettePng) {
      paletteIndices = allocatearray<uint8_t>(static_cast<std::size_t>(count), kModule, __LINE__);
      for (int64_t p = 0; p < count; p++) paletteIndices[p] = static_cast<uint8_t>(indices[p]);
    }
    deallocate(indices);
  } else {
    DecodeImage(image, codebook, decoded);
  }
  FILE* out = OpenFile(outName, kFileModeWrite, settings.Overwrite);
  if (palettePng) {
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
    PrintMessage("%s: palette PNG of %d colours, %d bit%s per pixel%s\n", outName, size,
                 PaletteBitDepth(size), PaletteBitDepth(size) == 1 ? "" : "s",
                 settings.Dither ? ", dithered" : "");
  } else {
    PrintMessage("%s: %s image coded with %d code vectors%s\n", outName,
                 image.Channels == 1 ? "grayscale" : "full-colour", size,
                 settings.Dither ? ", dithered" : "");
  }
  if (codebookName != nullptr)
    PrintMessage("%s: codebook of %d code vectors\n", codebookName, size);
  PrintImageQuality(image, decoded);
  FreeImage(decoded);
  FreeCodebook(codebook);
  FreeCodebook(trainingSet);
  deallocate(entryOfBlock);
  FreeImage(image);
  if (codebookName != nullptr) deallocate(codebookName);
}
