// Conversions between the data tools' own records (text tables, images) and the codebook and
// training-set records that the file module reads and writes.
#pragma once

#include <cstdint>

#include "cb.h"
#include "image.h"
#include "textdata.h"

// Fills a new training set (kind TSFILE) or codebook (kind CBFILE) with the table's vectors and
// frequencies, shaped blockSizeX x blockSizeY (their product must be the table's dimension);
// BytesPerElement, MinValue and MaxValue come from the values, TotalFreq from the frequencies.
void TableToCodebook(const VectorTable& table, int32_t blockSizeX, int32_t blockSizeY, int kind,
                     const char* name, Codebook& codebook);

// Fills a new training set with the blocks of a grayscale image (blockWidth x blockHeight, one
// entry per block, row by row) or, for an RGB image with 1 x 1 blocks, with its pixels (dimension
// 3).  Every entry has Freq 1; MinValue is 0 and MaxValue the image's maximum value.
void ImageToTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                        Codebook& trainingSet);
