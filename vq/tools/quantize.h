// vqtool quantize: an image reduced to a codebook of its pixels (a palette) or of its blocks in one
// command, and the mapping of pixels to a palette, plain or with Floyd-Steinberg error diffusion.
#pragma once

#include <cstdint>

#include "cb.h"
#include "image.h"

// The settings of a quantize run.
struct QuantizeSettings {
  int32_t CodebookSize;  // code vectors wanted (fewer when the image has fewer distinct vectors)
  int32_t Iterations;    // local-search iterations
  double Seconds;        // above 0: the search stops after the iteration that passes this time
  int32_t Seed;          // 1 or more
  int32_t Threads;       // worker threads, 0 for every processor
  int Dither;            // 1: Floyd-Steinberg error diffusion (pixel vectors only)
  int32_t BlockWidth;    // pixels of a vector: 1 x 1 for a palette
  int32_t BlockHeight;
  int Overwrite;
  int64_t MemoryLimit;  // bytes the image's estimate may reach (ImageNeeds); 0: no limit
};

// The default budget: this many iterations (a fixed count, so that the result depends only on the
// image and the seed), after the spread initial codebook and its GLA to the fixed point, take well
// under a second for a 512 x 512 photograph on one core (0.7 s here, about 1 s on a loaded
// machine), reading and writing included.
inline constexpr int32_t kQuantizeDefaultIterations = 100;

// For every pixel, the index of the nearest palette entry (squared distance over all channels,
// ties to the lower index).  The palette's dimension is the image's channel count.
void MapToPalette(const Image& image, const Codebook& palette, int32_t* indices);

// The same with Floyd-Steinberg error diffusion in integers, pixels left to right and rows top to
// bottom: each channel of a pixel is its sample plus floor((e + 8) / 16), clamped to 0 ..
// MaxValue, where e is the sum of the errors it received, each weighted by 7 (from the left), 3
// (from above right), 5 (from above) or 1 (from above left); its error is that value minus the
// chosen entry's sample.  The result depends on nothing but the image and the palette.
// transparentEntry is -1, or the palette's last entry, kept for the fully transparent pixels (alpha
// 0, the last channel of an image with alpha): they take it and neither receive nor spread error,
// and every other pixel takes the nearest of the other entries (of that one, when it is the only
// entry).
void DitherToPalette(const Image& image, const Codebook& palette, int32_t* indices,
                     int32_t transparentEntry = -1);

// The whole command: names[0] the image, names[1] the output image, names[2] (or null) the
// codebook to write.  Prints the MSE and PSNR of the output against the image.  Fully transparent
// pixels (alpha 0) stay so: on pixels they get a code vector of their own, alpha 0 and their mean
// colour, outside the search; with blocks their alpha is set to 0 in the coded image.
void QuantizeImage(const char* const* names, int nameCount, const QuantizeSettings& settings);
