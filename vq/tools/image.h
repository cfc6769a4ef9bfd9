// Images for the data tools: a grayscale or RGB raster of integer samples, with or without an alpha
// channel, read from and written to PGM/PPM (binary and ASCII) and PNG files (palette PNGs too),
// cut into blocks and put together again, and compared by mean squared error and PSNR.
//
// Blocks: an image of W x H pixels is covered by ceil(W / w) x ceil(H / h) blocks of w x h pixels,
// taken row by row.  Where the image size is not a multiple of the block size, the blocks at the
// right and bottom edges reach beyond the image; their missing pixels repeat the last column and
// the last row of the image, and when a block is put back, only its pixels inside the image are
// kept.  Within a block the pixels go row by row and the samples of a pixel follow each other, so
// a 1 x 1 block of an RGB image is the pixel's (R, G, B).
#pragma once

#include <cstdint>
#include <cstdio>

struct Image {
  int32_t Width;
  int32_t Height;
  int32_t Channels;   // 1 grayscale, 2 grayscale and alpha, 3 RGB, 4 RGB and alpha
  int32_t MaxValue;   // largest possible sample value, 1 to 65535
  uint16_t* Samples;  // Width * Height * Channels, row by row, samples of a pixel together; owned
};

// The largest number of samples an image may hold.
inline constexpr int64_t kMaxImageSamples = int64_t{1} << 30;

// Width x height x channels, or -1 when the size is not positive or the count passes
// kMaxImageSamples; never overflows, whatever the arguments.
int64_t ImageSampleCount(int64_t width, int64_t height, int64_t channels);

// The blocks of blockWidth x blockHeight pixels (both at least 1) that cover an image of width x
// height pixels (both at least 1) of `channels` samples each.  Every figure is computed without
// overflow; Dimension, the elements of one block's vector, saturates at INT64_MAX.
struct BlockLayout {
  int64_t Columns;    // blocks across, partial edge blocks included
  int64_t Rows;       // blocks down
  int64_t Blocks;     // Columns x Rows
  int64_t Dimension;  // channels x blockWidth x blockHeight
};
BlockLayout ImageBlockLayout(int64_t width, int64_t height, int64_t channels, int64_t blockWidth,
                             int64_t blockHeight);

// What a command makes of an image, for the estimate of its memory before the image is decoded.
struct ImageNeeds {
  int64_t Limit;       // bytes the estimate may reach; 0: no limit is checked
  int TrainingSet;     // 0 none, 1 one entry per block, 2 equal blocks merged into one entry
  int32_t BlockWidth;  // the blocks of the training set (ignored without one)
  int32_t BlockHeight;
  int ColourPixels;  // 1: an image of more than one channel gives pixels, whatever the block
  int DecodedImage;  // 1: a second image of the same shape is made (the coded image)
  int Search;        // 1: the local search runs on the merged training set
};

// The default limit of the estimate: half of the machine's physical memory (4 GiB when the system
// does not tell).
int64_t DefaultImageMemoryLimit();

// The bytes a command needs at most for an image of this shape: its samples, readerBytes of the
// reader's own buffers, the training set (at most as many merged entries as there are possible
// distinct blocks, with what the search keeps per entry) and the coded image.  Saturates at
// INT64_MAX; never overflows.
int64_t ImageMemoryEstimate(int64_t width, int64_t height, int32_t channels, int32_t maxValue,
                            const ImageNeeds& needs, int64_t readerBytes);

// Ends the program, before anything of the image is decoded, when the estimate passes the limit
// of needs (a limit of 0 passes everything), or when the blocks of the training set have more
// elements than a vector holds: "ERROR: <name>: a W x H image of C channels needs about S of
// memory ..., more than the limit of L; --max-memory raises the limit."
void CheckImageNeeds(const char* name, int64_t width, int64_t height, int32_t channels,
                     int32_t maxValue, const ImageNeeds& needs, int64_t readerBytes);

// Fills the record with a new image whose samples are all 0.  Ends the program for a size that is
// not positive or holds more than kMaxImageSamples samples.
void CreateImage(Image& image, int32_t width, int32_t height, int32_t channels, int32_t maxValue);
void FreeImage(Image& image);

inline uint16_t* ImagePixel(const Image& image, int32_t x, int32_t y) {
  return image.Samples + (static_cast<int64_t>(y) * image.Width + x) * image.Channels;
}

// Reads a PGM or PPM (P2, P3, P5, P6) or, when built with libpng, a PNG image; the kind is
// recognised from the first bytes, not from the name, which is used in messages only.  With
// needs, the header's size is checked by CheckImageNeeds before the samples are decoded.  Every
// failure ends the program with status -1.
void ReadImage(FILE* stream, const char* name, Image& image, const ImageNeeds* needs = nullptr);

// Writes the image in the format the name's extension asks for: ".pgm" (grayscale), ".ppm" (RGB),
// ".pnm" (either), binary unless ascii is 1; ".png" (8 or 16 bits, needs MaxValue 255 or 65535;
// the only format for images with alpha).
// Ends the program for an unknown extension or an image the format cannot hold; CheckImageName
// makes the same checks before anything is written.
void CheckImageName(const char* name, const Image& image);
void WriteImage(FILE* stream, const char* name, const Image& image, int ascii);

// The netpbm and PNG codecs on their own (the stream is positioned at the start of the file).
void ReadNetpbmImage(FILE* stream, const char* name, Image& image, const ImageNeeds* needs);
void WriteNetpbmImage(FILE* stream, const Image& image, int ascii);
int PngSupported();  // 1 when built with libpng
void ReadPngImage(FILE* stream, const char* name, Image& image, const ImageNeeds* needs);
void WritePngImage(FILE* stream, const char* name, const Image& image);

// An image of palette indices: pixel (x, y) has the colour Palette[Indices[y * Width + x]].  The
// palette's entries have Channels samples of 0 to 255 each (1 gray, 2 gray and alpha, 3 RGB, 4 RGB
// and alpha), ColourCount of them, 1 to 256.
struct PaletteImage {
  int32_t Width;
  int32_t Height;
  int32_t Channels;
  int32_t ColourCount;
  const int32_t* Palette;  // ColourCount * Channels samples
  const uint8_t* Indices;  // Width * Height indices below ColourCount
};

// The fewest bits per index (1, 2, 4 or 8) that number colourCount (1 to 256) colours.
int32_t PaletteBitDepth(int32_t colourCount);

// Writes a PNG of colour type palette with PaletteBitDepth bits per index; gray entries become
// equal red, green and blue, and the alpha of the entries, unless all are opaque (255), goes into
// a transparency chunk.  Needs libpng.
void WritePalettePng(FILE* stream, const char* name, const PaletteImage& image);

// Number of blocks across and down (partial blocks at the edges included), for any block size.
int32_t BlockColumns(const Image& image, int32_t blockWidth);
int32_t BlockRows(const Image& image, int32_t blockHeight);

// Copies block (column, row) into the vector of blockWidth * blockHeight * Channels elements,
// repeating the last column and row of the image where the block reaches beyond it.
void ExtractBlock(const Image& image, int32_t column, int32_t row, int32_t blockWidth,
                  int32_t blockHeight, int32_t* vector);

// Writes the vector into block (column, row), leaving out its pixels outside the image; every
// value is clamped to 0 .. MaxValue.
void PutBlock(Image& image, int32_t column, int32_t row, int32_t blockWidth, int32_t blockHeight,
              const int32_t* vector);

// Mean of the squared sample differences of two images of the same shape.
double ImageMeanSquaredError(const Image& a, const Image& b);

// 10 log10(peak^2 / mse) in decibels; infinity when mse is 0.
double PeakSignalToNoiseRatio(double mse, int32_t peak);
