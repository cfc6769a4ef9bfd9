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

// The length check comes first, so a shorter name is not indexed before its start. OR with 0x20
// turns an upper-case letter into lower case, so "A.PNG" passes like "a.png".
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
  // Integer division rounds towards zero, so a negative value is negated, rounded up and negated
  // back: -20 gives -((20 + 15) / 16) = -2, where -20 / 16 would give -1.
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

namespace {

// What one quantize command holds from step to step.
struct QuantizeRun {
  const char* ImageName;
  const char* OutName;
  char* CodebookName;  // null: no codebook is written
  bool Pixels;         // 1 x 1 blocks: a palette
  bool Alpha;          // the image has an alpha channel
  Image Source;
  Codebook TrainingSet;  // the distinct pixels or blocks, with their counts
  int64_t BlockCount;
  // The entry of every block, which becomes the code vector of every pixel in place (-1: a fully
  // transparent pixel, set apart).
  int32_t* EntryOfBlock;
  TransparentPixels Transparent;
  int32_t Size;      // code vectors of the result
  int32_t Searched;  // those the search makes: the transparent one comes after them
  Codebook Codes;
};

// The names of the command, checked before anything is read: names[2], when given, is the
// codebook, which may share its name with neither the image nor the output image.
void CheckNames(QuantizeRun& run, const char* const* names, int nameCount,
                const QuantizeSettings& settings) {
  run.ImageName = names[0];
  run.OutName = names[1];
  run.CodebookName = nullptr;
  if (nameCount > 2) {
    run.CodebookName = allocatearray<char>(std::strlen(names[2]) + 8, kModule, __LINE__);
    std::strcpy(run.CodebookName, names[2]);
    CheckFileName(run.CodebookName, "cb");
    // The image and the codebook are two outputs: one name for both would leave only one of them.
    if (EqualFileNames(run.OutName, run.CodebookName) || SameFile(run.OutName, run.CodebookName)) {
      FatalError("%s", kNameClashMessage);
    }
  }
  CheckInputIsNoFolder(run.ImageName);
  CheckOutputBeforeRun(run.OutName, settings.Overwrite, ExistingOutput::kReadableFile,
                       {run.ImageName, run.CodebookName});
  if (run.CodebookName != nullptr) {
    CheckOutputBeforeRun(run.CodebookName, settings.Overwrite, ExistingOutput::kReadableFile,
                         {run.ImageName, run.OutName});
  }
}

// Reads the image within the memory limit (its estimate covers the decode, the training set and
// the search) and merges its equal pixels or blocks into the training set; prints what it holds,
// sets the fully transparent pixels apart and chooses the codebook size.
void ReadAndMerge(QuantizeRun& run, const QuantizeSettings& settings) {
  run.Pixels = settings.BlockWidth == 1 && settings.BlockHeight == 1;
  ImageNeeds needs = {};
  needs.Limit = settings.MemoryLimit;
  needs.TrainingSet = 2;
  needs.BlockWidth = settings.BlockWidth;
  needs.BlockHeight = settings.BlockHeight;
  needs.DecodedImage = 1;
  needs.Search = 1;
  {
    FILE* in = OpenFile(run.ImageName, kFileModeRead, 0);
    ReadImage(in, run.ImageName, run.Source, &needs);
    FileClose(in);
  }
  const Image& image = run.Source;
  CheckImageName(run.OutName, image);
  if (settings.Dither && !run.Pixels) {
    FatalError("ERROR: --dither works on pixels; it cannot be used with --block %dx%d.\n",
               settings.BlockWidth, settings.BlockHeight);
  }
  run.BlockCount =
      int64_t{BlockColumns(image, settings.BlockWidth)} * BlockRows(image, settings.BlockHeight);
  run.EntryOfBlock =
      allocatearray<int32_t>(static_cast<std::size_t>(run.BlockCount), kModule, __LINE__);
  ImageToMergedTrainingSet(image, settings.BlockWidth, settings.BlockHeight, run.TrainingSet,
                           run.EntryOfBlock);
  const int32_t merged = run.TrainingSet.BookSize;
  PrintMessage(
      "%s: %d x %d %s image, %d distinct %s of %d\n", run.ImageName, image.Width, image.Height,
      image.Channels == 1   ? "grayscale"
      : image.Channels == 2 ? "grayscale and alpha"
      : image.Channels == 3 ? "colour"
                            : "RGB and alpha",
      merged, run.Pixels ? (merged == 1 ? "pixel" : "pixels") : (merged == 1 ? "block" : "blocks"),
      run.TrainingSet.TotalFreq);

  // Fully transparent pixels keep alpha 0: they leave the search and share one code vector of
  // their own, alpha 0 and their rounded mean colour, after the others.
  run.Alpha = image.Channels == 2 || image.Channels == 4;
  run.Transparent = {};
  if (run.Pixels && run.Alpha) {
    SetTransparentPixelsApart(run.TrainingSet, run.EntryOfBlock, run.BlockCount, run.Transparent);
  }
  const bool transparent = run.Transparent.Freq > 0;
  const int32_t distinct = run.TrainingSet.BookSize + (transparent ? 1 : 0);
  run.Size = std::min(settings.CodebookSize, distinct);
  run.Searched = run.Size - (transparent ? 1 : 0);
  if (transparent) {
    PrintMessage("%d fully transparent pixel%s: one code vector of alpha 0\n", run.Transparent.Freq,
                 run.Transparent.Freq == 1 ? "" : "s");
  }
  if (run.Size < settings.CodebookSize) {
    PrintMessage(
        "Codebook size %d: the image has only %d distinct %s\n", run.Size, distinct,
        run.Pixels ? (distinct == 1 ? "pixel" : "pixels") : (distinct == 1 ? "block" : "blocks"));
  }
}

// The search for the codebook of the searched size: the spread initial codebook and the
// error-weighted swap, the choice for short budgets.
void SearchCodebook(QuantizeRun& run, const QuantizeSettings& settings) {
  CreateNewCodebook(run.Codes, run.Searched, run.TrainingSet);
  if (run.Searched > 0) {
    CheckDistanceRange(run.TrainingSet, nullptr);
    Partitioning partitioning;
    CreateNewPartitioning(partitioning, run.TrainingSet, run.Searched);
    SetLSParameters(0, kErrorWeightedSwap, 2, std::min(settings.Iterations, 30000), run.Searched,
                    run.Searched, 0);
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
    IterateByLocalSearch(run.TrainingSet, run.Codes, partitioning, 0, &error);
    SetLSProgress(nullptr);
    PrintMessage("\n");
    SetLSRunLimits(0, 0.0);
    SetLSInitialCodebook(kRandomInitial);
    FreePartitioning(partitioning);
  }
}

// Adds the code vector of the fully transparent pixels, when there are any, after the searched
// ones.
void AddTransparentCode(QuantizeRun& run) {
  if (run.Transparent.Freq > 0) {
    IncreaseCodebookSize(run.Codes, run.Searched + 1);
    BookNode& entry = run.Codes.Book[run.Searched];
    CopyVector(run.Transparent.Colour, entry.Vector, run.Source.Channels);
    entry.Freq = run.Transparent.Freq;
    entry.VectorMean = 0;
    run.Codes.BookSize = run.Searched + 1;
  }
}

// Turns the entry of every block into the index of its code vector, in place, and adds the
// transparent code vector: each distinct pixel takes its nearest code vector by the sum-ordered
// search (exactly what MapToPalette finds) and every pixel its entry's, a transparent pixel the
// transparent code vector; dithered pixels are mapped one by one (DitherToPalette).  Blocks keep
// their entries, which the search's partition gave.
void MapBlocks(QuantizeRun& run, const QuantizeSettings& settings) {
  int32_t* indices = run.EntryOfBlock;
  if (run.Pixels && !settings.Dither) {
    const Codebook& trainingSet = run.TrainingSet;
    int32_t* codeOfEntry = allocatearray<int32_t>(
        static_cast<std::size_t>(trainingSet.BookSize) + 1, kModule, __LINE__);
    if (run.Searched > 0) {
      SumOrder order;
      CreateSumOrder(order, trainingSet, run.Searched);
      OrderCodesBySum(order, run.Codes, nullptr);
      for (int32_t t = 0; t < trainingSet.BookSize; t++) {
        int64_t distance = MAXDIST;
        codeOfEntry[t] = FindNearestVectorBySum(order, trainingSet, run.Codes, t, 0, &distance);
      }
      FreeSumOrder(order);
    } else {
      for (int32_t t = 0; t < trainingSet.BookSize; t++) codeOfEntry[t] = 0;
    }
    for (int64_t p = 0; p < run.BlockCount; p++) {
      indices[p] = indices[p] < 0 ? run.Searched : codeOfEntry[indices[p]];
    }
    deallocate(codeOfEntry);
  }
  AddTransparentCode(run);
  const int32_t transparentEntry = run.Transparent.Freq > 0 ? run.Searched : -1;
  if (run.Pixels && settings.Dither)
    DitherToPalette(run.Source, run.Codes, indices, transparentEntry);
}

// Writes the output image (a palette PNG from the indices when it can be one, otherwise the coded
// samples) and the codebook, and prints what was written and the quality figures.
void WriteOutputs(QuantizeRun& run, const QuantizeSettings& settings) {
  const Image& image = run.Source;
  Image decoded = {};
  const bool palettePng = run.Pixels && run.Size <= 256 && image.Channels > 1 &&
                          image.MaxValue == 255 && EndsWithPng(run.OutName);
  double mse = 0.0;
  if (palettePng) {
    mse = PaletteMeanSquaredError(image, run.Codes, run.EntryOfBlock);
  } else if (run.Pixels) {
    CreateImage(decoded, image.Width, image.Height, image.Channels, image.MaxValue);
    for (int64_t p = 0; p < run.BlockCount; p++) {
      const int32_t* code = run.Codes.Book[run.EntryOfBlock[p]].Vector;
      for (int32_t c = 0; c < image.Channels; c++) {
        decoded.Samples[p * image.Channels + c] =
            static_cast<uint16_t>(std::clamp(code[c], 0, image.MaxValue));
      }
    }
    mse = ImageMeanSquaredError(image, decoded);
  } else {
    DecodeImage(image, run.Codes, decoded);
    if (run.Alpha) {
      // Blocks carry no code vector of their own for transparent pixels: their alpha stays 0.
      for (int64_t p = 0; p < int64_t{image.Width} * image.Height; p++) {
        const int64_t a = p * image.Channels + image.Channels - 1;
        if (image.Samples[a] == 0) decoded.Samples[a] = 0;
      }
    }
    mse = ImageMeanSquaredError(image, decoded);
  }
  FILE* out = OpenFile(run.OutName, kFileModeWrite, settings.Overwrite);
  if (palettePng) {
    uint8_t* paletteIndices =
        allocatearray<uint8_t>(static_cast<std::size_t>(run.BlockCount), kModule, __LINE__);
    for (int64_t p = 0; p < run.BlockCount; p++)
      paletteIndices[p] = static_cast<uint8_t>(run.EntryOfBlock[p]);
    int32_t* entries = allocatearray<int32_t>(static_cast<std::size_t>(run.Size) * image.Channels,
                                              kModule, __LINE__);
    for (int32_t i = 0; i < run.Size; i++) {
      CopyVector(run.Codes.Book[i].Vector, entries + i * image.Channels, image.Channels);
    }
    const PaletteImage palette = {image.Width, image.Height, image.Channels,
                                  run.Size,    entries,      paletteIndices};
    WritePalettePng(out, run.OutName, palette);
    deallocate(entries);
    deallocate(paletteIndices);
  } else {
    WriteImage(out, run.OutName, decoded, 0);
  }
  if (FileClose(out) != 0) ExitProcessing(-1);
  if (run.CodebookName != nullptr) WriteCodebook(run.CodebookName, run.Codes, settings.Overwrite);

  if (palettePng) {
    PrintMessage("%s: palette PNG of %d colour%s, %d bit%s per pixel%s\n", run.OutName, run.Size,
                 run.Size == 1 ? "" : "s", PaletteBitDepth(run.Size),
                 PaletteBitDepth(run.Size) == 1 ? "" : "s", settings.Dither ? ", dithered" : "");
  } else {
    PrintMessage("%s: %s image coded with %d code vector%s%s\n", run.OutName,
                 image.Channels == 1 ? "grayscale" : "full-colour", run.Size,
                 run.Size == 1 ? "" : "s", settings.Dither ? ", dithered" : "");
  }
  if (run.CodebookName != nullptr)
    PrintMessage("%s: codebook of %d code vector%s\n", run.CodebookName, run.Size,
                 run.Size == 1 ? "" : "s");
  PrintQualityFigures(mse, image.MaxValue);
  if (!palettePng) FreeImage(decoded);
}

void FreeQuantizeRun(QuantizeRun& run) {
  FreeCodebook(run.Codes);
  FreeCodebook(run.TrainingSet);
  deallocate(run.EntryOfBlock);
  FreeImage(run.Source);
  if (run.CodebookName != nullptr) deallocate(run.CodebookName);
}

}  // namespace

void QuantizeImage(const char* const* names, int nameCount, const QuantizeSettings& settings) {
  // The time budget counts from the start of the command: reading and merging are part of it.
  SetLSRunLimits(settings.Iterations > 30000 ? settings.Iterations : 0, settings.Seconds);
  QuantizeRun run = {};
  CheckNames(run, names, nameCount, settings);
  ReadAndMerge(run, settings);
  SearchCodebook(run, settings);
  MapBlocks(run, settings);
  WriteOutputs(run, settings);
  FreeQuantizeRun(run);
}
