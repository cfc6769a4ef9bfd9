/*
 * Checks reading and writing of PGM, PPM and PNG images, the cutting of images into blocks and
 * back, and the error measures for comparing two images. The file tests work on temporary streams:
 * bytes or an image are written, the stream is rewound and ReadImage fills a new Image, whose
 * shape and samples are then compared. Each image obtained this way has to be released with
 * FreeImage, and two tests confirm through the memory counters that nothing stays allocated.
 * Refusals end the process, so they run as death tests that look at the exit code and the message.
 * PNG cases depend on whether support was built in.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "memctrl.h"

#ifdef VQ_HAVE_PNG
#include <png.h>
#endif

namespace {

// Reads an image from the given bytes.
Image ReadBytes(const std::string& bytes) {
  FILE* stream = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::rewind(stream);
  // The name carries no extension, so the format has to be recognised from the bytes themselves.
  // It turns up again as the prefix of the expected error messages.
  Image image;
  ReadImage(stream, "picture", image);
  std::fclose(stream);
  return image;
}

// Writes the image under the given name's format and reads it back.
Image RoundTrip(const Image& image, const char* name, int ascii, std::string* bytes = nullptr) {
  FILE* stream = std::tmpfile();
  // The extension of the name selects the format, and a nonzero ascii asks for the text variant.
  WriteImage(stream, name, image, ascii);
  std::rewind(stream);
  if (bytes != nullptr) {
    bytes->clear();
    // The character is held in an int so that a 0xFF sample is not mistaken for EOF. Reading to
    // the end moves the stream, hence the second rewind before the image is read back.
    for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) bytes->push_back(char(c));
    std::rewind(stream);
  }
  Image back;
  ReadImage(stream, name, back);
  std::fclose(stream);
  return back;
}

TEST(ImageFiles, NetpbmAndPngRoundTripsKeepShapeAndSamples) {
  Image gray = MakeImage(3, 2, 1, 255, {0, 1, 127, 128, 254, 255});
  // Values above 255 need two bytes per sample. 256 and 300 change when their bytes are swapped
  // (256 would become 1), whereas 0 and 65535 would not show it.
  Image deep = MakeImage(2, 2, 1, 65535, {0, 256, 65535, 300});
  Image rgb = MakeImage(2, 1, 3, 1000, {1000, 0, 5, 999, 256, 7});
  // A separate 8-bit colour image is needed for PNG, which accepts the maximum values 255 and
  // 65535 but not the 1000 used above.
  Image rgb8 = MakeImage(2, 1, 3, 255, {255, 0, 5, 9, 128, 7});
  struct Case {
    const Image* image;
    const char* name;
    int ascii;
  } cases[] = {{&gray, "a.pgm", 0}, {&gray, "a.pgm", 1}, {&deep, "a.pnm", 0},
               {&deep, "a.pnm", 1}, {&rgb, "a.ppm", 0},  {&rgb, "a.PPM", 1},
               {&gray, "a.png", 0}, {&deep, "a.png", 0}, {&rgb8, "a.png", 0}};
  for (const Case& c : cases) {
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
  // Both the images read back and the four originals have been freed by now, so any remainder is a
  // leak.
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(ImageFiles, BinaryLayoutIsTheStandardOne) {
  Image deep = MakeImage(2, 1, 1, 1023, {258, 1023});
  std::string bytes;
  Image back = RoundTrip(deep, "d.pgm", 0, &bytes);
  // 258 is 0x0102 and 1023 is 0x03FF, so the high byte comes first. The length 16 is 12 header
  // bytes plus two samples of two bytes.
  EXPECT_EQ(bytes, std::string("P5\n2 1\n1023\n\x01\x02\x03\xff", 16));
  FreeImage(back);
  FreeImage(deep);
}

TEST(ImageFiles, HeaderCommentsAndFreeWhiteSpaceAreRead) {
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
  // The messages are matched as patterns found anywhere in the error output, so a case may give
  // just the start of the text. The byte 0x65 is 101, one above the stated maximum of 100. The
  // 40000 x 40000 case has no image data at all, so its size must be rejected from the header; it
  // would need 4.8 billion samples.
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
    EXPECT_EXIT(ReadBytes(c.bytes), testing::ExitedWithCode(255),
                std::string("ERROR: picture: ") + c.message)
        << c.bytes;
  }
}

TEST(ImageFilesDeathTest, OutputNamesMustFitTheImage) {
  const Image gray = MakeImage(1, 1, 1, 255, {0});
  const Image rgb = MakeImage(1, 1, 3, 100, {0, 0, 0});
  EXPECT_EXIT(CheckImageName("out.ppm", gray), testing::ExitedWithCode(255),
              "ERROR: out.ppm: a grayscale image cannot be written as PPM");
  EXPECT_EXIT(CheckImageName("out.pgm", rgb), testing::ExitedWithCode(255),
              "ERROR: out.pgm: a colour image cannot be written as PGM");
  EXPECT_EXIT(CheckImageName("out.jpg", gray), testing::ExitedWithCode(255), "unknown image type");
  // The maximum value of 100 is acceptable for PPM, so this refusal is specific to PNG and can be
  // expected only when PNG is available.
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
  // Small samples are packed from the high bits down. The palette row 0x1B is 00 01 10 11, so
  // three pixels use colours 0, 1 and 2 and the last two bits are padding. The gray row 0xA0
  // starts with 1, 0, 1 and is stretched to 255, 0, 255. In the 16-bit case the bytes 1, 2 form
  // 258.
  struct Case {
    int colourType, depth, width;
    std::vector<png_byte> row;
    std::vector<png_color> palette;
    int32_t channels, maxValue;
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

// A 5 x 3 image cut into 2 x 2 blocks: three blocks across and two down, the last column and
// the last row repeated where the blocks reach beyond the image.
TEST(ImageBlocks, EdgeBlocksRepeatTheLastColumnAndRow) {
  Image image = MakeImage(5, 3, 1, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  // Both counts round up: 5 / 2 gives 3 columns and 3 / 2 gives 2 rows.
  ASSERT_EQ(BlockColumns(image, 2), 3);
  ASSERT_EQ(BlockRows(image, 2), 2);
  const std::vector<std::vector<int32_t>> expected = {{1, 2, 6, 7},     {3, 4, 8, 9},
                                                      {5, 5, 10, 10},   {11, 12, 11, 12},
                                                      {13, 14, 13, 14}, {15, 15, 15, 15}};
  for (int32_t row = 0; row < 2; row++) {
    for (int32_t column = 0; column < 3; column++) {
      std::vector<int32_t> vector(4);
      ExtractBlock(image, column, row, 2, 2, vector.data());
      // The expected blocks are listed row by row, three to a row, while ExtractBlock takes the
      // column before the row. Block (2, 1) has one pixel inside the image, so 15 fills all four
      // places.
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
  EXPECT_EQ(SamplesOf(rebuilt), SamplesOf(image));
  // This block covers columns 4 and 5 and rows 2 and 3, of which only pixel (4, 2) exists. The 300
  // lands there and is limited to the maximum value 255, while -4, 7 and 8 fall outside and must
  // leave the other pixels alone.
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
  // A vector holds width x height x channels samples, so a 1 x 1 block of an RGB image needs room
  // for three.
  ExtractBlock(image, 1, 0, 1, 1, pixel);
  EXPECT_EQ(std::vector<int32_t>(pixel, pixel + 3), (std::vector<int32_t>{40, 50, 60}));
  const int32_t red[] = {255, 0, 0};
  PutBlock(image, 0, 0, 1, 1, red);
  EXPECT_EQ(SamplesOf(image), (std::vector<int32_t>{255, 0, 0, 40, 50, 60}));
  FreeImage(image);
}

TEST(ImageQuality, MeanSquaredErrorAndPsnr) {
  Image a = MakeImage(2, 2, 1, 255, {0, 10, 20, 30});
  Image b = MakeImage(2, 2, 1, 255, {2, 10, 20, 30});
  // One sample of four differs by 2, which gives 2 * 2 / 4 = 1.
  EXPECT_DOUBLE_EQ(ImageMeanSquaredError(a, b), 1.0);
  EXPECT_NEAR(PeakSignalToNoiseRatio(1.0, 255), 48.130803608679, 1e-9);  // 20 log10 255
  // A hundredfold error lowers the ratio by 10 log10 100, exactly 20 dB. For identical images the
  // error is 0 and the result must be infinity, not a division failure.
  EXPECT_NEAR(PeakSignalToNoiseRatio(100.0, 255), 28.130803608679, 1e-9);
  EXPECT_DOUBLE_EQ(ImageMeanSquaredError(a, a), 0.0);
  EXPECT_TRUE(std::isinf(PeakSignalToNoiseRatio(0.0, 255)));
  FreeImage(a);
  FreeImage(b);
}

}  // namespace
