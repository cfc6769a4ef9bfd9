// Quality of a codebook: coding an image with it, and its distance from a known solution by the
// Centroid Index.
#pragma once

#include <cstdint>

#include "cb.h"
#include "image.h"

// The number of entries of `to` that are the nearest entry (squared Euclidean distance, ties to the
// lower index) of no entry of `from`.
int32_t CountOrphans(const Codebook& from, const Codebook& to);

// Centroid Index of two codebooks of the same dimension: the larger of CountOrphans in the two
// directions.  0 means every cluster of one has a counterpart in the other; each unit is one
// cluster missing in one place and one too many elsewhere.
int32_t CentroidIndex(const Codebook& a, const Codebook& b);

// Fills output (a new image of the input's shape) with every block of the image replaced by its
// nearest code vector.  The block shape is the codebook's: BlockSizeX x BlockSizeY pixels for a
// grayscale image, pixels (a codebook of dimension 3) for an RGB image; see image.h for the blocks
// at the edges.  Code vector values outside 0 .. MaxValue are clamped.
void DecodeImage(const Image& image, const Codebook& codebook, Image& output);

// Prints how far `decoded` is from `original` (images of the same shape): the lines
// "MSE  = ..." and "PSNR = ... dB (peak ...)", or "PSNR = infinite (the images are equal)".
void PrintImageQuality(const Image& original, const Image& decoded);

// The same two lines for a mean squared error per sample and the peak value.
void PrintQualityFigures(double mse, int32_t peak);

// ImageMeanSquaredError of the image against the image whose pixel p is the palette's code vector
// indices[p] (of the image's channel count), without making that image.
double PaletteMeanSquaredError(const Image& image, const Codebook& palette, const int32_t* indices);
