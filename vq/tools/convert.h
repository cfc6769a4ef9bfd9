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

// Fills a new training set with the blocks of an image (blockWidth x blockHeight pixels, one entry
// per block, row by row); a block of an image of C channels is a vector of C x blockWidth x
// blockHeight elements, shaped (C x blockWidth) x blockHeight, so 1 x 1 blocks are the pixels
// (an RGB pixel is a vector of dimension 3, a 4 x 4 RGB block one of 48).  Every entry has Freq 1;
// MinValue is 0 and MaxValue the image's maximum value.
void ImageToTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                        Codebook& trainingSet);

// The same, with every group of equal blocks made one entry whose Freq is the group's size, in
// the order of their first blocks.  When entryOfBlock is not null it receives, for each block
// (row by row), the number of its entry.  The blocks are merged as they are cut, so only the
// distinct ones are ever held.
void ImageToMergedTrainingSet(const Image& image, int32_t blockWidth, int32_t blockHeight,
                              Codebook& trainingSet, int32_t* entryOfBlock);

// The block of pixels that each code vector covers on the image.  With blockWidth and blockHeight
// given (not 0) the codebook's dimension must be Channels x blockWidth x blockHeight; with 0 the
// block comes from the codebook: for a grayscale image its shape BlockSizeX x BlockSizeY, for an
// image of C channels single pixels when the dimension is C, otherwise (BlockSizeX / C) x
// BlockSizeY, which needs BlockSizeX to be a multiple of C.  Ends the program, naming both the
// codebook's dimension and what the image needs, when they do not match.
void CodebookBlockShape(const Image& image, const Codebook& codebook, int32_t* blockWidth,
                        int32_t* blockHeight);
