/*
 * Checks image reading and writing as PGM, PPM and PNG, the cutting of images into blocks, the
 * size and memory arithmetic, the merging of equal blocks into a training set, and the error
 * measures. Images pass through temporary streams: bytes are written, the stream is rewound and
 * ReadImage reads them back, so a test can supply damaged bytes as easily as good ones. Refusals
 * end the process with status 255 and are therefore run as death tests in a child process. Several
 * tests finish by requiring the allocation counter to be zero, which holds only if what was
 * allocated earlier in the same process has been freed by then.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "convert.h"
#include "image_fixture.h"
#include "memctrl.h"

#ifdef VQ_HAVE_PNG
#include <png.h>
#endif

namespace {

// Both limits are 64-bit, so the products in the tables below are computed in 64 bits: kMax32 *
// kMax32 is about 4.6e18 and still fits, while three or four times that does not.
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Reads an image from the given bytes, checked against needs when given.
Image ReadBytes(const std::string& bytes, const ImageNeeds* needs = nullptr) {
  // The temporary file disappears when it is closed, but the image returned owns its samples, so
  // the caller has to pass it to FreeImage.
  FILE* stream = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  // After the write the position is at the end of the data. C also requires a repositioning call
  // between writing and reading on the same stream.
  std::rewind(stream);
  Image image;
  ReadImage(stream, "picture", image, needs);
  std::fclose(stream);
  return image;
}

// Writes the image under the given name's format and reads it back.
Image RoundTrip(const Image& image, const char* name, int ascii, std::string* bytes = nullptr) {
  // The name is never opened as a file; it only tells WriteImage and ReadImage the format and
  // appears in messages. The caller frees the returned image, and the one passed in stays the
  // caller's.
  FILE* stream = std::tmpfile();
  WriteImage(stream, name, image, ascii);
  std::rewind(stream);
  if (bytes != nullptr) {
    bytes->clear();
    // Copies the raw file for tests that compare the layout itself. This runs into the end of the
    // file, so the rewind after it is needed to clear that state and let ReadImage start at the
    // first byte.
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) bytes->push_back(char(c));
    std::rewind(stream);
  }
  Image back;
  ReadImage(stream, name, back);
  std::fclose(stream);
  return back;
}

TEST(ImageFiles, NetpbmAndPngRoundTripsKeepShapeAndSamples) {
  // The samples sit at the ends of the range and on both sides of 127 and 128, where a byte
  // treated as signed would change its value.
  Image gray = MakeImage(3, 2, 1, 255, {0, 1, 127, 128, 254, 255});
  // Samples above 255 take two bytes. 256 (0x0100) and 300 (0x012C) have unequal halves, so a
  // swapped byte order would come back as another value.
  Image deep = MakeImage(2, 2, 1, 65535, {0, 256, 65535, 300});
  // A maximum of 1000 also needs two bytes per sample but is not a full 16-bit range. This image
  // is left out of the PNG rows, since PNG output accepts only the maxima 255 and 65535.
  Image rgb = MakeImage(2, 1, 3, 1000, {1000, 0, 5, 999, 256, 7});
  Image rgb8 = MakeImage(2, 1, 3, 255, {255, 0, 5, 9, 128, 7});
  struct Case {
    const Image* image;
    const char* name;
    int ascii;
  } cases[] = {{&gray, "a.pgm", 0}, {&gray, "a.pgm", 1}, {&deep, "a.pnm", 0},
               {&deep, "a.pnm", 1}, {&rgb, "a.ppm", 0},  {&rgb, "a.PPM", 1},
               {&gray, "a.png", 0}, {&deep, "a.png", 0}, {&rgb8, "a.png", 0}};
  for (const Case& c : cases) {
    // A build without PNG support still runs the Netpbm rows.
    if (std::string(c.name).ends_with(".png") && !PngSupported()) continue;
    Image back = RoundTrip(*c.image, c.name, c.ascii);
    EXPECT_EQ(back.Width, c.image->Width) << c.name << c.ascii;
    EXPECT_EQ(back.Height, c.image->Height) << c.name << c.ascii;
    EXPECT_EQ(back.Channels, c.image->Channels) << c.name << c.ascii;
    EXPECT_EQ(back.MaxValue, c.image->MaxValue) << c.name << c.ascii;
    EXPECT_EQ(SamplesOf(back), SamplesOf(*c.image)) << c.name << c.ascii;
    FreeImage(back);
  }
  for (Image* image : {&gray, &deep, &rgb, &rgb8}) FreeImage(*image);
  // The images read back were freed inside the loop and the four sources just above, so any
  // remainder is a leak in the reader or writer.
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(ImageFiles, BinaryLayoutIsTheStandardOne) {
  // With a maximum above 255 each sample is stored as two bytes, the high one first: 258 is 01 02
  // and 1023 is 03 FF.
  Image deep = MakeImage(2, 1, 1, 1023, {258, 1023});
  std::string bytes;
  Image back = RoundTrip(deep, "d.pgm", 0, &bytes);
  // The length is 12 header bytes plus 4 sample bytes. An exact comparison also catches an extra
  // separator or trailing byte, which a round trip through the same code could hide.
  EXPECT_EQ(bytes, std::string("P5\n2 1\n1023\n\x01\x02\x03\xff", 16));
  FreeImage(back);
  FreeImage(deep);
}

TEST(ImageFiles, HeaderCommentsAndFreeWhiteSpaceAreRead) {
  // Comments stand both between the magic number and the sizes and behind a number on its line,
  // and the six samples are spread over lines that do not match the rows of the 3 x 2 image.
  Image ascii = ReadBytes("P2\n# made by hand\n3   2 # width and height\n9\n0 1 2\n3\n4 9\n");
  EXPECT_EQ(SamplesOf(ascii), (std::vector<int32_t>{0, 1, 2, 3, 4, 9}));
  EXPECT_EQ(ascii.MaxValue, 9);
  FreeImage(ascii);
  // The single white-space byte after the maximum value may be followed by a sample that looks
  // like white space.
  Image binary = ReadBytes(std::string("P5 2 1 255\n\x0a\x20", 13));
  EXPECT_EQ(SamplesOf(binary), (std::vector<int32_t>{10, 32}));
  FreeImage(binary);
}

TEST(ImageFilesDeathTest, DamagedImagesAreRefused) {
  // Each row breaks one rule and is otherwise plausible up to that point. The message is used as a
  // regular expression and may be just the start of the full text, as with "maximum value 70000".
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"P4\n1 1\n", "not a PGM or PPM image"},
      {"GIF89a", "not a PGM, PPM or PNG image"},
      {"P2\n2 2\n", "the file ends before the maximum value"},
      {"P2\n2 x 5\n", "no number for the image height"},
      {"P2\n0 2 5\n", "unsupported image size 0 x 2"},
      {"P2\n1 1 0\n0\n", "maximum value 0 is not within 1 to 65535"},
      {"P2\n1 1 70000\n0\n", "maximum value 70000"},
      {"P2\n2 1 5\n3 6\n", "a sample exceeds the maximum value"},
      {"P2\n2 1 5\n3\n", "the file ends before the next sample"},
      {"P5\n2 2 255\n\x01\x02\x03", "the file ends inside the image data"},
      {"P5\n1 1 100\n\x65", "a sample exceeds the maximum value"},
      {"P6\n40000 40000 255\n", "unsupported image size 40000 x 40000"},
      {"\x89PNG\r\n\x1a\n\x00\x00", "PNG"},
  };
  for (const Case& c : cases) {
    // The reader runs in a child process, so a refusal there ends only the child and leaves
    // nothing to free here.
    EXPECT_EXIT(ReadBytes(c.bytes), testing::ExitedWithCode(255),
                std::string("ERROR: picture: ") + c.message)
        << c.bytes;
  }
}

TEST(ImageFilesDeathTest, OutputNamesMustFitTheImage) {
  const Image gray = MakeImage(1, 1, 1, 255, {0});
  // The maximum of 100 is allowed for a PPM but not for a PNG, so the same image serves for both
  // refusals.
  const Image rgb = MakeImage(1, 1, 3, 100, {0, 0, 0});
  EXPECT_EXIT(CheckImageName("out.ppm", gray), testing::ExitedWithCode(255),
              "ERROR: out.ppm: a grayscale image cannot be written as PPM");
  EXPECT_EXIT(CheckImageName("out.pgm", rgb), testing::ExitedWithCode(255),
              "ERROR: out.pgm: a colour image cannot be written as PGM");
  EXPECT_EXIT(CheckImageName("out.jpg", gray), testing::ExitedWithCode(255), "unknown image type");
  if (PngSupported()) {
    EXPECT_EXIT(CheckImageName("out.png", rgb), testing::ExitedWithCode(255),
                "PNG needs the maximum value 255 or 65535, the image has 100");
  }
}

#ifdef VQ_HAVE_PNG
// Writes a one-row PNG of the given colour type and depth with libpng itself, with a palette when
// one is given, and reads it back with the image reader.
Image ReadWrittenPng(int colourType, int depth, const std::vector<png_byte>& row, int width,
                     const std::vector<png_color>& palette = {}) {
  // The row is passed to libpng as packed bytes: samples below 8 bits share a byte, first pixel in
  // the high bits, and 16-bit samples are two bytes, high byte first. The caller frees the image
  // returned.
  FILE* stream = std::tmpfile();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, stream);
  png_set_IHDR(png, info, width, 1, depth, colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette has to be set before png_write_info, which writes the chunks that precede the
  // image data.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::rewind(stream);
  Image image;
  ReadImage(stream, "p.png", image);
  std::fclose(stream);
  return image;
}

TEST(ImageFiles, PngPalettesAndSmallDepthsBecomeGrayOrRgbAndAlphaIsKept) {
  struct Case {
    int colourType, depth, width;
    std::vector<png_byte> row;
    std::vector<png_color> palette;
    int32_t channels, maxValue;
    // The expected samples follow from the packed rows. 0x1B is 00 01 10 11 in binary, so three
    // 2-bit pixels pick palette entries 0, 1 and 2, and the last two bits are padding. 0xA0 begins
    // with the bits 1, 0, 1, which scale to 255, 0, 255. 0x0F holds the 4-bit values 0 and 15,
    // which scale to 0 and 255. The 16-bit pair 1, 2 is 1 * 256 + 2 = 258.
    std::vector<int32_t> samples;
  } cases[] = {
      {PNG_COLOR_TYPE_PALETTE,
       8,
       2,
       {1, 0},
       {{10, 20, 30}, {200, 100, 0}},
       3,
       255,
       {200, 100, 0, 10, 20, 30}},
      {PNG_COLOR_TYPE_PALETTE,
       2,
       3,
       {0x1B},
       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {9, 9, 9}},
       3,
       255,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {PNG_COLOR_TYPE_GRAY, 1, 3, {0xA0}, {}, 1, 255, {255, 0, 255}},
      {PNG_COLOR_TYPE_GRAY, 4, 2, {0x0F}, {}, 1, 255, {0, 255}},
      // Alpha is kept as the last sample of every pixel.
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, {5, 0, 250, 255}, {}, 2, 255, {5, 0, 250, 255}},
      {PNG_COLOR_TYPE_RGB_ALPHA,
       16,
       1,
       {1, 2, 3, 4, 5, 6, 0, 0},
       {},
       4,
       65535,
       {258, 772, 1286, 0}},
  };
  // Shape and maximum are compared as well as samples, because palettes must widen to three
  // channels and depths below 8 must be reported with the maximum 255.
  for (const Case& c : cases) {
    Image image = ReadWrittenPng(c.colourType, c.depth, c.row, c.width, c.palette);
    EXPECT_EQ(image.Channels, c.channels) << c.colourType << "/" << c.depth;
    EXPECT_EQ(image.MaxValue, c.maxValue) << c.colourType << "/" << c.depth;
    EXPECT_EQ(SamplesOf(image), c.samples) << c.colourType << "/" << c.depth;
    FreeImage(image);
  }
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}
#endif

#ifdef VQ_HAVE_PNG
// An interlaced PNG arrives in seven passes over the raster; every row is read whole anyway.
TEST(ImageFiles, InterlacedPngIsReadAsTheSameSamples) {
  const int width = 5, height = 3;
  std::vector<png_byte> pixels(width * height * 3);
  // The 45 bytes wrap modulo 256 (sample 16 is 272 - 256 = 16) and all differ, so a pixel put in
  // the wrong place by a pass shows up.
  for (std::size_t s = 0; s < pixels.size(); s++) pixels[s] = static_cast<png_byte>(s * 17);
  FILE* stream = std::tmpfile();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, stream);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  // png_write_image needs pointers to all the rows at once, since it goes over them once for every
  // interlace pass. The pointers refer into pixels, which must not be resized meanwhile.
  for (int y = 0; y < height; y++) rows.push_back(pixels.data() + y * width * 3);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::rewind(stream);
  Image image;
  ReadImage(stream, "i.png", image);
  std::fclose(stream);
  EXPECT_EQ(SamplesOf(image), std::vector<int32_t>(pixels.begin(), pixels.end()));
  FreeImage(image);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}
#endif

// A 5 x 3 image cut into 2 x 2 blocks: three blocks across and two down, the last column and
// the last row repeated where the blocks reach beyond the image.
TEST(ImageBlocks, EdgeBlocksRepeatTheLastColumnAndRow) {
  Image image = MakeImage(5, 3, 1, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  ASSERT_EQ(BlockColumns(image, 2), 3);
  ASSERT_EQ(BlockRows(image, 2), 2);
  // Blocks are listed row by row, so block (column, row) is entry row * 3 + column. The last one
  // starts at the bottom right pixel, the only one it has inside the image, and therefore holds 15
  // four times.
  const std::vector<std::vector<int32_t>> expected = {{1, 2, 6, 7},     {3, 4, 8, 9},
                                                      {5, 5, 10, 10},   {11, 12, 11, 12},
                                                      {13, 14, 13, 14}, {15, 15, 15, 15}};
  for (int32_t row = 0; row < 2; row++) {
    for (int32_t column = 0; column < 3; column++) {
      std::vector<int32_t> vector(4);
      ExtractBlock(image, column, row, 2, 2, vector.data());
      EXPECT_EQ(vector, expected[row * 3 + column]) << column << "," << row;
    }
  }
  // Putting every block back gives the image again; an edge block keeps only its inside pixels.
  Image rebuilt = MakeImage(5, 3, 1, 255, {});
  for (int32_t row = 0; row < 2; row++) {
    for (int32_t column = 0; column < 3; column++) {
      PutBlock(rebuilt, column, row, 2, 2, expected[row * 3 + column].data());
    }
  }
  // The rebuilt image began without given samples, so equality shows that the blocks together
  // cover every pixel.
  EXPECT_EQ(SamplesOf(rebuilt), SamplesOf(image));
  // Only the first value falls on a pixel of the 5 x 3 image, at column 4 of row 2, where 300 is
  // clamped to the maximum 255. The other three lie outside and must leave their neighbours
  // untouched.
  const int32_t corner[] = {300, -4, 7, 8};
  PutBlock(rebuilt, 2, 1, 2, 2, corner);
  EXPECT_EQ(SamplesOf(rebuilt),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}));
  FreeImage(rebuilt);
  FreeImage(image);
}

TEST(ImageBlocks, RgbPixelsAreOneByOneBlocksOfThreeSamples) {
  Image image = MakeImage(2, 1, 3, 255, {10, 20, 30, 40, 50, 60});
  int32_t pixel[3];
  // The samples of a pixel lie next to each other, so the block at column 1 begins at sample 3.
  ExtractBlock(image, 1, 0, 1, 1, pixel);
  EXPECT_EQ(std::vector<int32_t>(pixel, pixel + 3), (std::vector<int32_t>{40, 50, 60}));
  const int32_t red[] = {255, 0, 0};
  PutBlock(image, 0, 0, 1, 1, red);
  EXPECT_EQ(SamplesOf(image), (std::vector<int32_t>{255, 0, 0, 40, 50, 60}));
  FreeImage(image);
}

// ---- sizes at the limits ---------------------------------------------------------------------

// Widths, heights, channels and block sizes up to the largest 32-bit values: every count is exact
// or saturates, and none overflows (this table runs under UndefinedBehaviorSanitizer in CI).
TEST(ImageSizes, CountsAndBlockLayoutsAtTheLimits) {
  // The fields are 64-bit so that sizes and products can be stated without wrapping. A block width
  // of 1431655766 with 3 channels is chosen because its 4294967298 elements would become 2 if cut
  // to 32 bits.
  struct Case {
    int64_t width, height, channels, blockWidth, blockHeight;
    int64_t samples;  // ImageSampleCount, -1 beyond kMaxImageSamples
    // Columns, rows, blocks and elements per vector, in that order. Left empty for sizes below 1,
    // where it is not compared.
    BlockLayout layout;
  } cases[] = {
      {1, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {5, 3, 1, 2, 2, 15, {3, 2, 6, 4}},
      {4, 2, 3, 1431655766, 1, 24, {1, 2, 2, 4294967298}},
      {4, 2, 3, kMax32, 1, 24, {1, 2, 2, 3 * kMax32}},
      {4, 2, 1, kMax32, kMax32, 8, {1, 1, 1, kMax32 * kMax32}},
      {4, 2, 4, kMax32, kMax32, 32, {1, 1, 1, kMax64}},  // 4 (2^31 - 1)^2 saturates
      {kMax32, 1, 1, 1, 1, -1, {kMax32, 1, kMax32, 1}},
      {kMax32, kMax32, 4, 1, 1, -1, {kMax32, kMax32, kMax32 * kMax32, 4}},
      {kMax32, kMax32, 3, kMax32, kMax32, -1, {1, 1, 1, kMax64}},
      {kMax32,
       kMax32,
       1,
       kMax32 - 1,
       2,
       -1,
       {2, kMax32 / 2 + 1, 2 * (kMax32 / 2 + 1), 2 * (kMax32 - 1)}},
      {32768, 32768, 1, 1, 1, int64_t{1} << 30, {32768, 32768, int64_t{1} << 30, 1}},
      {32768, 32768, 2, 1, 1, -1, {32768, 32768, int64_t{1} << 30, 2}},
      {0, 5, 1, 1, 1, -1, {}},
      {5, -1, 1, 1, 1, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels
                                    << ", blocks " << c.blockWidth << " x " << c.blockHeight);
    EXPECT_EQ(ImageSampleCount(c.width, c.height, c.channels), c.samples);
    // For a width or height below 1 only the sample count of -1 is checked; the block arithmetic
    // is called with positive sizes only.
    if (c.width < 1 || c.height < 1) continue;
    const BlockLayout layout =
        ImageBlockLayout(c.width, c.height, c.channels, c.blockWidth, c.blockHeight);
    EXPECT_EQ(layout.Columns, c.layout.Columns);
    EXPECT_EQ(layout.Rows, c.layout.Rows);
    EXPECT_EQ(layout.Blocks, c.layout.Blocks);
    EXPECT_EQ(layout.Dimension, c.layout.Dimension);
    if (c.width <= kMax32 && c.blockWidth <= kMax32 && c.height <= kMax32 &&
        c.blockHeight <= kMax32) {
      // Only the width and height are filled in. No samples are allocated, which is what lets the
      // 32-bit helpers be tried on sizes far too large to hold.
      Image shape{};
      shape.Width = static_cast<int32_t>(c.width);
      shape.Height = static_cast<int32_t>(c.height);
      EXPECT_EQ(BlockColumns(shape, static_cast<int32_t>(c.blockWidth)), c.layout.Columns);
      EXPECT_EQ(BlockRows(shape, static_cast<int32_t>(c.blockHeight)), c.layout.Rows);
    }
    // The estimate of every use is finite or saturates, and grows with what the use keeps.
    for (const int32_t maxValue : {1, 255, 65535}) {
      ImageNeeds needs = {};
      needs.BlockWidth = static_cast<int32_t>(std::min(c.blockWidth, kMax32));
      needs.BlockHeight = static_cast<int32_t>(std::min(c.blockHeight, kMax32));
      const int64_t alone = ImageMemoryEstimate(c.width, c.height, static_cast<int32_t>(c.channels),
                                                maxValue, needs, 0);
      // Each sample takes two bytes and a pixel has at least one sample, hence twice the pixel
      // count as lower bound. The cap at kMax64 / 16 keeps the doubling here within 64 bits.
      EXPECT_GE(alone, 2 * std::min(c.width * c.height, kMax64 / 16));
      needs.TrainingSet = 2;
      const int64_t merged = ImageMemoryEstimate(
          c.width, c.height, static_cast<int32_t>(c.channels), maxValue, needs, 0);
      // From here the needs combine an unmerged training set with a decoded image, so the last
      // estimate covers two further uses at once.
      needs.TrainingSet = 1;
      needs.DecodedImage = 1;
      const int64_t every = ImageMemoryEstimate(c.width, c.height, static_cast<int32_t>(c.channels),
                                                maxValue, needs, 0);
      // Once an estimate has saturated it cannot grow, so the strict comparison is waived exactly
      // at kMax64.
      EXPECT_TRUE(merged > alone || merged == kMax64) << merged;
      EXPECT_TRUE(every > alone || every == kMax64) << every;
    }
  }
}

TEST(ImageSizes, TheEstimateCountsSamplesRowsEntriesAndTheCodedImage) {
  ImageNeeds needs = {};
  // A 4 x 2 RGB image alone: 24 samples of 2 bytes, and 10 bytes of the reader's rows.
  EXPECT_EQ(ImageMemoryEstimate(4, 2, 3, 255, needs, 10), 48 + 10);
  needs.DecodedImage = 1;
  // The decoded image is counted as a second one of the same size: 2 * 48 bytes.
  EXPECT_EQ(ImageMemoryEstimate(4, 2, 3, 255, needs, 0), 96);
  // Its 8 pixels as entries: vectors of 3 elements, a record and headers each.
  needs = {};
  needs.TrainingSet = 1;
  needs.BlockWidth = needs.BlockHeight = 4;
  // Takes precedence over the 4 x 4 blocks set just above: the estimate counts 8 entries of 3
  // elements (12 bytes each), not a single block of 48 elements. The total is 48 + 8 * 68 = 592.
  needs.ColourPixels = 1;
  EXPECT_EQ(ImageMemoryEstimate(4, 2, 3, 255, needs, 0), 48 + 8 * (12 + 56));
  // Merged, a binary grayscale image of 1 x 1 blocks has at most 2 distinct entries.
  needs.TrainingSet = 2;
  needs.BlockWidth = needs.BlockHeight = 1;
  // One sample with maximum 1 can be only 0 or 1, so the entries are bounded by 2 and not by the
  // million blocks. The last term is 4 bytes for every block, which merging does not reduce.
  EXPECT_EQ(ImageMemoryEstimate(1000, 1000, 1, 1, needs, 0), 2000000 + 2 * (12 + 64) + 4 * 1000000);
  needs.Search = 1;
  // A search raises the share of each of the 2 entries from 76 to 164 bytes; the terms for the
  // samples and the blocks stay the same.
  EXPECT_EQ(ImageMemoryEstimate(1000, 1000, 1, 1, needs, 0), 2000000 + 2 * (4 + 160) + 4 * 1000000);
}

TEST(ImageSizesDeathTest, AnImageBeyondTheLimitIsRefusedBeforeItsSamplesAreRead) {
  // A 1000 x 1000 binary PGM: 2 MB of samples, more than a limit of 1 MiB; the samples are never
  // read (the file holds them, all zero).
  const std::string pgm = "P5 1000 1000 255\n" + std::string(1000000, '\0');
  ImageNeeds needs = {};
  needs.Limit = 1 << 20;
  // 1000 * 1000 samples of 2 bytes are 2000000 bytes, or 1.9 MiB. The expected text is a regular
  // expression, hence the escaped brackets.
  EXPECT_EXIT(ReadBytes(pgm, &needs), testing::ExitedWithCode(255),
              "ERROR: picture: a 1000 x 1000 image of 1 channel needs about 1.9 MiB of memory "
              "\\(the image\\), more than the limit of 1.0 MiB; --max-memory "
              "raises the limit.");
  needs.TrainingSet = 1;
  needs.BlockWidth = 1431655766;
  needs.BlockHeight = 1;
  needs.Limit = 0;
  // The file itself is a valid 4 x 2 image, so the refusal comes from the requested blocks alone:
  // one vector would have more elements than a 32-bit count can hold.
  EXPECT_EXIT(ReadBytes("P6 4 2 255\n" + std::string(24, '\1'), &needs),
              testing::ExitedWithCode(255),
              "ERROR: picture: blocks of 1431655766 x 1 pixels of 3 channels have 4294967298 "
              "elements, more than a vector holds \\(2147483647\\).");
  // The statement runs only in the child process, which ends inside CreateImage, so the new Image
  // is never left behind in this one.
  EXPECT_EXIT(CreateImage(*new Image, kMax32, kMax32, 4, 255), testing::ExitedWithCode(255),
              "unsupported image size 2147483647 x 2147483647");
}

TEST(ImageSizes, WithinTheLimitTheImageIsRead) {
  const std::string pgm = "P5 1000 1000 255\n" + std::string(1000000, '\7');
  ImageNeeds needs = {};
  // 5 MiB leaves room for the 2000000 bytes of samples, so the same size of image that was refused
  // above now passes.
  needs.Limit = 5 << 20;
  Image image = ReadBytes(pgm, &needs);
  EXPECT_EQ(image.Width, 1000);
  // The last sample shows that the data was read to its end.
  EXPECT_EQ(image.Samples[999999], 7);
  FreeImage(image);
}

// ---- merging ------------------------------------------------------------------------------------

// The plain merge: every block compared with the distinct blocks met before it.
struct PlainMerge {
  // The distinct blocks in the order in which they first occur; freq runs parallel to it.
  // entryOfBlock has one element for every block, row by row, giving the index of its vector.
  std::vector<std::vector<int32_t>> vectors;
  std::vector<int32_t> freq, entryOfBlock;
};

// Serves as the reference for the hashed merge. Its cost grows with blocks times distinct blocks,
// which is acceptable only at the image sizes used here.
PlainMerge MergeByComparison(const Image& image, int32_t blockWidth, int32_t blockHeight) {
  PlainMerge merge;
  const int32_t dimension = blockWidth * blockHeight * image.Channels;
  std::vector<int32_t> block(static_cast<std::size_t>(dimension));
  for (int32_t row = 0; row < BlockRows(image, blockHeight); row++) {
    for (int32_t column = 0; column < BlockColumns(image, blockWidth); column++) {
      ExtractBlock(image, column, row, blockWidth, blockHeight, block.data());
      std::size_t i = 0;
      while (i < merge.vectors.size() && merge.vectors[i] != block) i++;
      // The search ran past the last known vector, so this block is new and takes the next index.
      // Its frequency starts at 0 because the increment below counts this occurrence too.
      if (i == merge.vectors.size()) {
        merge.vectors.push_back(block);
        merge.freq.push_back(0);
      }
      merge.freq[i]++;
      merge.entryOfBlock.push_back(static_cast<int32_t>(i));
    }
  }
  return merge;
}

TEST(ImageMerge, TheHashedMergeGivesThePlainMergesEntriesInTheSameOrder) {
  // Few levels, so that blocks repeat; sizes that leave partial edge blocks; enough distinct
  // vectors to grow the table several times.
  struct Case {
    int32_t width, height, channels, maxValue, levels, blockWidth, blockHeight;
  } cases[] = {
      {37, 23, 1, 255, 3, 2, 2},   {64, 40, 3, 255, 4, 1, 1},   {50, 30, 4, 255, 2, 1, 1},
      {33, 17, 1, 65535, 7, 1, 1}, {29, 31, 3, 65535, 2, 3, 2}, {200, 150, 1, 255, 256, 1, 1},
  };
  // A fixed seed makes every run use the same images. It is not reset between cases, so each
  // continues the sequence.
  uint32_t state = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
    Image image = MakeImage(c.width, c.height, c.channels, c.maxValue, {});
    const int64_t samples = int64_t{c.width} * c.height * c.channels;
    for (int64_t s = 0; s < samples; s++) {
      // The unsigned arithmetic wraps by definition. The sample is taken from the upper half of
      // the state because the low bits of such a generator repeat after short periods.
      state = state * 1103515245u + 12345u;
      image.Samples[s] = static_cast<uint16_t>((state >> 16) % c.levels * (c.maxValue / c.levels));
    }
    const PlainMerge plain = MergeByComparison(image, c.blockWidth, c.blockHeight);
    // ImageToMergedTrainingSet writes one index per block into this array, so it must be sized by
    // the number of blocks and not by the number of distinct entries.
    std::vector<int32_t> entryOfBlock(plain.entryOfBlock.size());
    Codebook set;
    ImageToMergedTrainingSet(image, c.blockWidth, c.blockHeight, set, entryOfBlock.data());
    ASSERT_EQ(set.BookSize, static_cast<int32_t>(plain.vectors.size()));
    // Every block is counted in exactly one entry, so the frequencies add up to the number of
    // blocks.
    EXPECT_EQ(set.TotalFreq, static_cast<int32_t>(plain.entryOfBlock.size()));
    // The channels widen the block in the horizontal direction: 3 x 2 blocks of RGB pixels have a
    // BlockSizeX of 9.
    EXPECT_EQ(set.BlockSizeX, c.blockWidth * c.channels);
    EXPECT_EQ(entryOfBlock, plain.entryOfBlock);
    for (int32_t i = 0; i < set.BookSize; i++) {
      const int32_t* v = set.Book[i].Vector;
      // Entry i is compared with plain vector i directly, so a merge that found the right vectors
      // in another order would fail.
      EXPECT_EQ(std::vector<int32_t>(v, v + CodebookDimension(set)), plain.vectors[i]) << i;
      EXPECT_EQ(set.Book[i].Freq, plain.freq[i]) << i;
    }
    FreeCodebook(set);
    FreeImage(image);
  }
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(ImageQuality, MeanSquaredErrorAndPsnr) {
  Image a = MakeImage(2, 2, 1, 255, {0, 10, 20, 30});
  Image b = MakeImage(2, 2, 1, 255, {2, 10, 20, 30});
  // One of four pixels differs by 2, so the mean is 4 / 4 = 1.
  EXPECT_DOUBLE_EQ(ImageMeanSquaredError(a, b), 1.0);
  EXPECT_NEAR(PeakSignalToNoiseRatio(1.0, 255), 48.130803608679, 1e-9);  // 20 log10 255
  // A hundred times the error lowers the ratio by 10 log10 100 = 20 dB.
  EXPECT_NEAR(PeakSignalToNoiseRatio(100.0, 255), 28.130803608679, 1e-9);
  EXPECT_DOUBLE_EQ(ImageMeanSquaredError(a, a), 0.0);
  // Identical images have no error to divide by; the ratio is then infinite rather than a large
  // finite number.
  EXPECT_TRUE(std::isinf(PeakSignalToNoiseRatio(0.0, 255)));
  FreeImage(a);
  FreeImage(b);
}

}  // namespace
