// Images in one command: palette PNGs, alpha as a channel, colour blocks, the codebook-shape check
// of decode, dithering, quantize end to end, the plot's axes and thinning, and CSV and standard
// streams in import and export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "cb.h"
#include "convert.h"
#include "image.h"
#include "image_fixture.h"
#include "memctrl.h"
#include "quality.h"
#include "quantize.h"
#include "svgplot.h"
#include "testutil.h"

#ifdef VQ_HAVE_PNG
#include <png.h>
#endif

namespace {

using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

RunResult Vqtool(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  return testutil::Run(VQ_VQTOOL_PATH, args, "", input);
}

Codebook MakeCodebook(int32_t x, int32_t y, const std::vector<std::vector<int32_t>>& vectors) {
  Codebook codebook;
  CreateNewTrainingSet(codebook, static_cast<int32_t>(vectors.size()), x, y, 1, 0, 255, 0, "");
  SetVerString(codebook.VersionString, CBFILE);
  for (std::size_t i = 0; i < vectors.size(); i++) {
    for (std::size_t k = 0; k < vectors[i].size(); k++) codebook.Book[i].Vector[k] = vectors[i][k];
    codebook.Book[i].Freq = 1;
  }
  codebook.TotalFreq = static_cast<int32_t>(vectors.size());
  return codebook;
}

void WriteImageFile(const std::string& path, const Image& image) {
  FILE* out = std::fopen(path.c_str(), "wb");
  WriteImage(out, path.c_str(), image, 0);
  std::fclose(out);
}

Image ReadImageFile(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  Image image;
  ReadImage(in, path.c_str(), image);
  std::fclose(in);
  return image;
}

#ifdef VQ_HAVE_PNG
// A PNG as libpng stores it, without any transformation: header, palette, transparency and the
// indices (or samples) unpacked to one value per byte.
struct RawPng {
  int colourType = -1, depth = 0, width = 0, height = 0;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;  // the transparency chunk; empty when there is none
  std::vector<int> values;       // row by row
};

RawPng ReadRawPng(const std::string& path) {
  RawPng raw;
  FILE* in = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, in);
  png_read_info(png, info);
  raw.colourType = png_get_color_type(png, info);
  raw.depth = png_get_bit_depth(png, info);
  raw.width = static_cast<int>(png_get_image_width(png, info));
  raw.height = static_cast<int>(png_get_image_height(png, info));
  png_colorp colours = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &colours, &count)) raw.palette.assign(colours, colours + count);
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  if (png_get_tRNS(png, info, &alphas, &alphaCount, nullptr)) {
    raw.alphas.assign(alphas, alphas + alphaCount);
  }
  if (raw.depth < 8) png_set_packing(png);  // one index per byte
  png_read_update_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_byte> row(rowBytes);
  for (int y = 0; y < raw.height; y++) {
    png_read_row(png, row.data(), nullptr);
    for (std::size_t b = 0; b < rowBytes; b++) raw.values.push_back(row[b]);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(in);
  return raw;
}

TEST(PalettePng, DepthPaletteIndicesAndTransparencyAreWhatLibpngReads) {
  TempDir dir;
  struct Case {
    int32_t channels, colours, depth;
    bool transparency;
  } cases[] = {{3, 2, 1, false},  {3, 4, 2, false}, {4, 3, 2, true},
               {3, 16, 4, false}, {2, 17, 8, true}, {4, 256, 8, true}};
  for (const Case& c : cases) {
    std::vector<int32_t> palette;
    for (int32_t i = 0; i < c.colours; i++) {
      for (int32_t k = 0; k < c.channels; k++) palette.push_back((i * 37 + k * 11) % 256);
      // The last entry of a palette with alpha is the only one that is not opaque.
      if (c.channels == 2 || c.channels == 4) {
        palette.back() = i == c.colours - 1 ? 40 : 255;
      }
    }
    const int32_t width = 5, height = 3;
    std::vector<uint8_t> indices;
    for (int32_t p = 0; p < width * height; p++) indices.push_back((p * 7) % c.colours);
    const PaletteImage image = {width,     height,         c.channels,
                                c.colours, palette.data(), indices.data()};
    const std::string path = dir.File("p.png");
    FILE* out = std::fopen(path.c_str(), "wb");
    WritePalettePng(out, "p.png", image);
    std::fclose(out);
    const RawPng raw = ReadRawPng(path);
    const std::string which = std::to_string(c.channels) + "/" + std::to_string(c.colours);
    EXPECT_EQ(raw.colourType, PNG_COLOR_TYPE_PALETTE) << which;
    EXPECT_EQ(raw.depth, c.depth) << which;
    ASSERT_EQ(raw.palette.size(), static_cast<std::size_t>(c.colours)) << which;
    EXPECT_EQ(raw.values, std::vector<int>(indices.begin(), indices.end())) << which;
    const bool grey = c.channels <= 2;
    for (int32_t i = 0; i < c.colours; i++) {
      const int32_t* entry = palette.data() + i * c.channels;
      EXPECT_EQ(raw.palette[i].red, entry[0]) << which;
      EXPECT_EQ(raw.palette[i].green, entry[grey ? 0 : 1]) << which;
      EXPECT_EQ(raw.palette[i].blue, entry[grey ? 0 : 2]) << which;
    }
    if (c.transparency) {
      ASSERT_EQ(raw.alphas.size(), static_cast<std::size_t>(c.colours)) << which;
      EXPECT_EQ(raw.alphas.back(), 40) << which;
      EXPECT_EQ(raw.alphas.front(), 255) << which;
    } else {
      EXPECT_TRUE(raw.alphas.empty()) << which;
    }
  }
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}
#endif

// Dithering by hand.  A row of four 128s with the palette {0, 255}: 128 goes to 255 (127 against
// 128), error -127, so the next pixel sees 128 + floor((-889 + 8) / 16) = 72 and goes to 0; its
// error 72 makes the third 128 + floor(512 / 16) = 160 (255, error -95); the fourth sees 128 +
// floor(-657 / 16) = 86 and goes to 0.  Without dithering every pixel is 255.
// Two rows of 100s: (0, 0) goes to 0 (error 100, 700 to the right, 500 below, 100 below right);
// (1, 0) is 100 + floor(708 / 16) = 144 and goes to 255 (error -111: -333 below left, -555
// below); (0, 1) is 100 + floor((500 - 333 + 8) / 16) = 110 and goes to 0 (error 110, 770 to the
// right); (1, 1) is 100 + floor((100 - 555 + 770 + 8) / 16) = 120 and goes to 0.
TEST(Dithering, FloydSteinbergInIntegersMatchesTheHandWorkedImages) {
  Codebook palette = MakeCodebook(1, 1, {{0}, {255}});
  struct Case {
    int32_t width, height;
    std::vector<int32_t> samples;
    std::vector<int32_t> dithered, plain;
  } cases[] = {
      {4, 1, {128, 128, 128, 128}, {1, 0, 1, 0}, {1, 1, 1, 1}},
      {2, 2, {100, 100, 100, 100}, {0, 1, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Image image = MakeImage(c.width, c.height, 1, c.samples);
    std::vector<int32_t> indices(c.samples.size());
    DitherToPalette(image, palette, indices.data());
    EXPECT_EQ(indices, c.dithered);
    MapToPalette(image, palette, indices.data());
    EXPECT_EQ(indices, c.plain);
    FreeImage(image);
  }
  // Negative errors round down, not toward zero: with the palette {0, 100}, 59 goes to 100 (error
  // -41), and 68 becomes 68 + floor((-287 + 8) / 16) = 50, which ties and takes the lower index
  // (truncation would give 51 and 100).
  Codebook hundred = MakeCodebook(1, 1, {{0}, {100}});
  Image pair = MakeImage(2, 1, 1, {59, 68});
  std::vector<int32_t> two(2);
  DitherToPalette(pair, hundred, two.data());
  EXPECT_EQ(two, (std::vector<int32_t>{1, 0}));
  FreeImage(pair);
  FreeCodebook(hundred);
  // Colour: the error of each channel travels on its own; a mid grey between black and white
  // alternates as in the grey case.
  Codebook colours = MakeCodebook(3, 1, {{0, 0, 0}, {255, 255, 255}});
  Image rgb = MakeImage(4, 1, 3, std::vector<int32_t>(12, 128));
  std::vector<int32_t> indices(4);
  DitherToPalette(rgb, colours, indices.data());
  EXPECT_EQ(indices, (std::vector<int32_t>{1, 0, 1, 0}));
  FreeImage(rgb);
  FreeCodebook(colours);
  FreeCodebook(palette);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(ColourBlocks, BlocksOfAColourImageAreVectorsOfEveryChannelAndMergeByEquality) {
  // A 3 x 2 RGB image: 2 x 2 blocks are 12-element vectors shaped 6 x 2; the right column of
  // blocks repeats the last column.
  Image image = MakeImage(3, 2, 3,
                          {1, 2, 3, 4, 5, 6, 7, 8, 9,  //
                           1, 2, 3, 4, 5, 6, 7, 8, 9});
  Codebook set;
  ImageToTrainingSet(image, 2, 2, set);
  EXPECT_EQ(set.BookSize, 2);
  EXPECT_EQ(set.BlockSizeX, 6);
  EXPECT_EQ(set.BlockSizeY, 2);
  EXPECT_EQ(std::vector<int32_t>(set.Book[1].Vector, set.Book[1].Vector + 12),
            (std::vector<int32_t>{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9}));
  // The blocks themselves decode to the image.
  SetVerString(set.VersionString, CBFILE);
  Image decoded;
  DecodeImage(image, set, decoded);
  EXPECT_EQ(SamplesOf(decoded), SamplesOf(image));
  FreeImage(decoded);
  FreeCodebook(set);
  // Pixels merged: three distinct, each twice, in the order of their first pixels.
  std::vector<int32_t> entries(6);
  ImageToMergedTrainingSet(image, 1, 1, set, entries.data());
  ASSERT_EQ(set.BookSize, 3);
  EXPECT_EQ(set.TotalFreq, 6);
  EXPECT_EQ(entries, (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(set.Book[i].Freq, 2);
    EXPECT_EQ(set.Book[i].Vector[0], 1 + 3 * i);
  }
  FreeCodebook(set);
  FreeImage(image);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(CodebookBlockShape, TheBlockComesFromTheCodebookAndTheChannels) {
  struct Case {
    int32_t channels, x, y, width, height;
  } cases[] = {{1, 4, 4, 4, 4},  {1, 3, 1, 3, 1}, {3, 3, 1, 1, 1},
               {3, 12, 4, 4, 4}, {4, 4, 1, 1, 1}, {2, 4, 2, 2, 2}};
  for (const Case& c : cases) {
    Image image = MakeImage(1, 1, c.channels, {});
    Codebook codebook = MakeCodebook(c.x, c.y, {std::vector<int32_t>(c.x * c.y, 0)});
    int32_t width = 0, height = 0;
    CodebookBlockShape(image, codebook, &width, &height);
    EXPECT_EQ(width, c.width) << c.channels << " " << c.x << "x" << c.y;
    EXPECT_EQ(height, c.height) << c.channels << " " << c.x << "x" << c.y;
    FreeCodebook(codebook);
    FreeImage(image);
  }
}

TEST(CodebookBlockShapeDeathTest, AMismatchNamesTheDimensionAndWhatTheImageNeeds) {
  Image rgba = MakeImage(1, 1, 4, {});
  Codebook rgb = MakeCodebook(3, 1, {{0, 0, 0}});
  int32_t width = 0, height = 0;
  EXPECT_EXIT(CodebookBlockShape(rgba, rgb, &width, &height), testing::ExitedWithCode(255),
              "ERROR: the codebook has dimension 3 \\(3 x 1\\), but the image has 4 channels: "
              "its pixels need dimension 4");
  Image grey = MakeImage(1, 1, 1, {});
  width = height = 1;
  EXPECT_EXIT(CodebookBlockShape(grey, rgb, &width, &height), testing::ExitedWithCode(255),
              "ERROR: the codebook has dimension 3, but blocks of 1 x 1 pixels of 1 channel need "
              "dimension 1");
  FreeImage(grey);
  FreeCodebook(rgb);
  FreeImage(rgba);
}

// ---- the commands ---------------------------------------------------------------------------

class QuantizeCommandTest : public testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

#ifdef VQ_HAVE_PNG
TEST_F(QuantizeCommandTest, PaletteOfAColourImageWithAlpha) {
  // Four distinct RGBA pixels (one fully transparent, one half) in a 4 x 2 image: with four
  // colours the output is exact and keeps the alpha in a transparency chunk.
  Image image = MakeImage(4, 2, 4, {255, 0, 0, 255, 0, 0, 0, 0, 10, 200, 30, 128, 9, 9, 9, 255,
                                    255, 0, 0, 255, 0, 0, 0, 0, 10, 200, 30, 128, 9, 9, 9, 255});
  WriteImageFile(File("in.png"), image);
  RunResult run = Vqtool({"quantize", "-S4", File("in.png"), File("out.png"), File("pal")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("4 distinct pixels of 8"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("palette PNG of 4 colours, 2 bits per pixel"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("MSE  = 0.000000\nPSNR = infinite"), std::string::npos) << run.out;
  const RawPng raw = ReadRawPng(File("out.png"));
  EXPECT_EQ(raw.colourType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(raw.palette.size(), 4u);
  EXPECT_FALSE(raw.alphas.empty());
  Image back = ReadImageFile(File("out.png"));
  EXPECT_EQ(back.Channels, 4);
  EXPECT_EQ(SamplesOf(back), SamplesOf(image));
  FreeImage(back);
  // The codebook is RGBA colours; the blocks of the image are its pixels with alpha.
  Codebook palette;
  ReadCodebook(File("pal.cb").c_str(), palette);
  EXPECT_EQ(CodebookDimension(palette), 4);
  FreeCodebook(palette);
  run = Vqtool({"blocks", File("in.png"), File("px")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("8 pixels of 4 channels (dimension 4)"), std::string::npos) << run.out;
  // An RGB palette does not fit it; nor can the image become a PPM.
  WriteFileBytes(File("rgb.txt"), "0 0 0\n255 255 255\n");
  ASSERT_EQ(Vqtool({"import", "--codebook", File("rgb.txt"), File("rgb")}).status, 0);
  run = Vqtool({"decode", File("in.png"), File("rgb"), File("d.png")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("the codebook has dimension 3 (3 x 1), but the image has 4 channels"),
            std::string::npos)
      << run.err;
  run = Vqtool({"quantize", File("in.png"), File("out.ppm")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("an image with an alpha channel can only be written as PNG"),
            std::string::npos)
      << run.err;
  FreeImage(image);
}

// Fully transparent pixels of many colours among opaque and half-transparent ones: whatever the
// palette size, with or without dithering, every pixel of alpha 0 keeps alpha 0 (their colours
// used to pull the centroids' alpha up), and no other pixel becomes fully transparent unless
// the palette has no other entry.
TEST_F(QuantizeCommandTest, FullyTransparentPixelsStayFullyTransparent) {
  std::vector<int32_t> samples;
  for (int32_t p = 0; p < 96; p++) {
    const int32_t a = p % 3 == 0 ? 0 : (p % 3 == 1 ? 255 : 60 + p);
    samples.insert(samples.end(), {(p * 37) % 256, (p * 91) % 256, (p * 13) % 256, a});
  }
  Image image = MakeImage(12, 8, 4, samples);
  WriteImageFile(File("t.png"), image);
  for (const char* size : {"-S1", "-S2", "-S5", "-S16"}) {
    for (const bool dither : {false, true}) {
      SCOPED_TRACE(std::string(size) + (dither ? " --dither" : ""));
      std::vector<std::string> args = {"quantize", "-O", size, "-N5"};
      if (dither) args.push_back("--dither");
      args.insert(args.end(), {File("t.png"), File("o.png"), File("o")});
      const RunResult run = Vqtool(args);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("32 fully transparent pixels: one code vector of alpha 0"),
                std::string::npos)
          << run.out;
      Image out = ReadImageFile(File("o.png"));
      ASSERT_EQ(out.Channels, 4);
      for (int32_t p = 0; p < 96; p++) {
        if (image.Samples[4 * p + 3] == 0) {
          EXPECT_EQ(out.Samples[4 * p + 3], 0) << "pixel " << p;
        } else if (std::string(size) != "-S1") {
          EXPECT_GT(out.Samples[4 * p + 3], 0) << "pixel " << p;
        }
      }
      FreeImage(out);
      // The codebook's last entry is the transparent one: alpha 0, the 32 pixels.
      Codebook codebook;
      ReadCodebook(File("o.cb").c_str(), codebook);
      const BookNode& last = codebook.Book[codebook.BookSize - 1];
      EXPECT_EQ(last.Vector[3], 0);
      EXPECT_EQ(last.Freq, 32);
      FreeCodebook(codebook);
    }
  }
  // With blocks the coded image keeps alpha 0 where the image has it.
  const RunResult run =
      Vqtool({"quantize", "-O", "-S3", "-N5", "--block", "2x2", File("t.png"), File("b.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  Image out = ReadImageFile(File("b.png"));
  for (int32_t p = 0; p < 96; p++) {
    if (image.Samples[4 * p + 3] == 0) {
      EXPECT_EQ(out.Samples[4 * p + 3], 0) << "pixel " << p;
    }
  }
  FreeImage(out);
  FreeImage(image);
}

TEST_F(QuantizeCommandTest, OneColourIsNamedInTheSingular) {
  WriteFileBytes(File("c.ppm"), "P3 2 1 255\n10 20 30 12 22 32\n");
  const RunResult run = Vqtool({"quantize", "-S1", File("c.ppm"), File("o.png"), File("o")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("o.png: palette PNG of 1 colour, 1 bit per pixel\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("o.cb: codebook of 1 code vector\n"), std::string::npos) << run.out;
}

TEST_F(QuantizeCommandTest, GreyStaysGreyAndRunsRepeatExactly) {
  std::vector<int32_t> samples;
  for (int32_t p = 0; p < 64; p++) samples.push_back((p * 53) % 256);
  Image image = MakeImage(8, 8, 1, samples);
  WriteImageFile(File("g.png"), image);
  FreeImage(image);
  for (const char* name : {"a.png", "b.png"}) {
    RunResult run = Vqtool({"quantize", "-S8", "--seed", "3", "-N20", File("g.png"), File(name)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("grayscale image coded with 8 code vectors"), std::string::npos)
        << run.out;
  }
  EXPECT_EQ(ReadFileBytes(File("a.png")), ReadFileBytes(File("b.png")));
  const RawPng raw = ReadRawPng(File("a.png"));
  EXPECT_EQ(raw.colourType, PNG_COLOR_TYPE_GRAY);
  std::vector<int> levels = raw.values;
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  EXPECT_EQ(levels.size(), 8u);
  // More colours than distinct pixels: as many as there are.
  RunResult run = Vqtool({"quantize", "-O", "-S300", File("g.png"), File("a.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Codebook size 64: the image has only 64 distinct pixels"),
            std::string::npos)
      << run.out;
  run = Vqtool({"quantize", "--dither", "--block", "2x2", File("g.png"), File("c.png")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("--dither works on pixels"), std::string::npos) << run.err;
}
#endif

#ifdef VQ_HAVE_PNG
TEST_F(QuantizeCommandTest, TheImageIsWhatDecodeMakesWithTheWrittenCodebook) {
  // 64 distinct colours to 6: the palette PNG holds every pixel's nearest colour, as decode finds
  // it with the codebook that quantize wrote.
  std::vector<int32_t> samples;
  for (int32_t p = 0; p < 64; p++) {
    samples.insert(samples.end(), {(p * 37) % 256, (p * 91) % 256, (p * 13) % 256});
  }
  Image image = MakeImage(8, 8, 3, samples);
  WriteImageFile(File("c.ppm"), image);
  FreeImage(image);
  RunResult run = Vqtool({"quantize", "-S6", "-N30", File("c.ppm"), File("q.png"), File("q")});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Vqtool({"decode", File("c.ppm"), File("q.cb"), File("d.ppm")});
  ASSERT_EQ(run.status, 0) << run.err;
  Image quantized = ReadImageFile(File("q.png"));
  Image decoded = ReadImageFile(File("d.ppm"));
  EXPECT_EQ(SamplesOf(quantized), SamplesOf(decoded));
  FreeImage(decoded);
  FreeImage(quantized);
}
#endif

// Block sizes whose vectors pass 32 bits, or whose needs pass the memory limit, and images beyond
// the limit: one clear refusal each, before any output is made (these crashed or reported "0
// distinct blocks").
TEST_F(QuantizeCommandTest, HugeBlocksAndImagesAreRefusedWithTheirSizes) {
  WriteFileBytes(File("rgb.ppm"), "P3 4 2 255\n1 2 3 4 5 6 7 8 9 1 2 3\n4 5 6 7 8 9 1 2 3 4 5 6\n");
  WriteFileBytes(File("g.pgm"), "P2 4 2 255\n1 2 3 4 5 6 7 8\n");
  WriteFileBytes(File("big.pgm"), "P5 1000 1000 255\n" + std::string(1000000, '\0'));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"quantize", "-O", "-S2", "-N2", "--block", "1431655766x1", File("rgb.ppm"), File("o.ppm")},
       "rgb.ppm: blocks of 1431655766 x 1 pixels of 3 channels have 4294967298 elements, more "
       "than a vector holds (2147483647)."},
      {{"blocks", "-O", "--colour", "--block", "1431655766x1", File("rgb.ppm"), File("o.ts")},
       "rgb.ppm: blocks of 1431655766 x 1 pixels of 3 channels have 4294967298 elements"},
      {{"quantize", "-O", "--block", "2147483647x1", File("rgb.ppm"), File("o.ppm")},
       "have 6442450941 elements, more than a vector holds"},
      {{"quantize", "-O", "--max-memory", "16G", "--block", "2147483647x1", File("g.pgm"),
        File("o.pgm")},
       "g.pgm: a 4 x 2 image of 1 channel needs about 48.0 GiB of memory (the image, its training "
       "set and the coded image), more than the limit of 16.0 GiB; --max-memory raises the limit."},
      {{"blocks", "-O", "--max-memory=1G", "--block", "2147483647x1", File("g.pgm"), File("o.ts")},
       "needs about 16.0 GiB of memory (the image and its training set), more than the limit of "
       "1.0 GiB"},
      {{"quantize", "-O", "--max-memory", "6M", File("big.pgm"), File("o.pgm")},
       "big.pgm: a 1000 x 1000 image of 1 channel needs about 7.7 MiB of memory"},
      {{"decode", "-O", "--max-memory", "3M", File("big.pgm"), File("none.cb"), File("o.pgm")},
       "big.pgm: a 1000 x 1000 image of 1 channel needs about 3.8 MiB of memory (the image and "
       "the coded image), more than the limit of 3.0 MiB"},
      {{"quantize", "--max-memory", "1x", File("g.pgm"), File("o.pgm")},
       "invalid memory size \"1x\""},
      {{"quantize", "--max-memory", "99999999T", File("g.pgm"), File("o.pgm")},
       "invalid memory size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 3]);
    const RunResult run = Vqtool(c.args);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
    EXPECT_FALSE(testutil::FileExists(File("o.ppm")));
    EXPECT_FALSE(testutil::FileExists(File("o.pgm")));
    EXPECT_FALSE(testutil::FileExists(File("o.ts")));
  }
  // A large enough limit lets the image through.
  const RunResult run =
      Vqtool({"quantize", "--max-memory", "8M", "-S2", "-N2", File("big.pgm"), File("o.pgm")});
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(QuantizeCommandTest, ColourBlocksThroughBlocksAndDecode) {
  WriteFileBytes(File("c.ppm"), "P3 3 2 255\n1 2 3 4 5 6 7 8 9\n1 2 3 4 5 6 7 8 9\n");
  RunResult run =
      Vqtool({"blocks", "--colour", "--block", "2x2", "--merge", File("c.ppm"), File("b")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 blocks of 2 x 2 (2 across, 1 down), 3 channels (dimension 12); edge "
                         "blocks repeat the last column or row, 2 distinct"),
            std::string::npos)
      << run.out;
  run = Vqtool({"decode", "--ascii", File("c.ppm"), File("b.ts"), File("d.ppm")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(File("d.ppm")), "P3\n3 2\n255\n1 2 3 4 5 6 7 8 9 1 2 3 4 5 6 7 8 9\n");
}

TEST_F(QuantizeCommandTest, ExportWritesCommasToCsvAndUsesStandardStreams) {
  WriteFileBytes(File("v.txt"), "1 2 3\n4 5 6\n");
  RunResult run = Vqtool({"import", "-", File("v")}, File("v.txt"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("standard input: 2 vectors"), std::string::npos) << run.out;
  ASSERT_EQ(Vqtool({"export", "--freq", File("v.ts"), File("v.CSV")}).status, 0);
  EXPECT_EQ(ReadFileBytes(File("v.CSV")), "1,2,3,1\n4,5,6,1\n");
  run = Vqtool({"export", File("v.ts"), "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1 2 3\n4 5 6\n");
}

// ---- the plot -----------------------------------------------------------------------------

std::string Svg(const ScatterPlot& plot, int32_t* drawn = nullptr) {
  FILE* stream = std::tmpfile();
  const int32_t n = WriteScatterSvg(stream, plot);
  if (drawn != nullptr) *drawn = n;
  std::rewind(stream);
  std::string text;
  for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) text.push_back(char(c));
  std::fclose(stream);
  return text;
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t k = text.find(piece); k != std::string::npos; k = text.find(piece, k + 1)) n++;
  return n;
}

TEST(PlotStructure, AxesTicksLegendAndThinning) {
  const int32_t points[] = {0, 0, 100, 0, 100, 50, 30, 70};
  const int32_t codes[] = {0, 0, 100, 50};
  const std::string svg = Svg({points, 4, nullptr, codes, 2, "t", 12.5});
  EXPECT_NE(svg.find("<g id=\"axes\""), std::string::npos);
  EXPECT_NE(svg.find(">element 1</text>"), std::string::npos);
  EXPECT_NE(svg.find(">element 2</text>"), std::string::npos);
  // Ticks at round values cover the data: 0 and 100 on x among them.
  EXPECT_NE(svg.find(">0</text>"), std::string::npos);
  EXPECT_NE(svg.find(">100</text>"), std::string::npos);
  EXPECT_GE(Count(svg, "<line "), 8);
  EXPECT_NE(svg.find("K = 2, MSE = 12.5000 per element; 4 points"), std::string::npos);
  // The code vectors come after the points, so they are drawn on top.
  EXPECT_LT(svg.find("<g id=\"points\""), svg.find("<g id=\"codevectors\""));

  // A million points of a small grid: thinned to the bound, the file well under a megabyte, and
  // the legend says how many are drawn.
  std::vector<int32_t> many;
  for (int32_t i = 0; i < 1000000; i++) {
    many.push_back(static_cast<int32_t>(int64_t{i} * 7919 % 100000));
    many.push_back(static_cast<int32_t>(int64_t{i} * 104729 % 100000));
  }
  std::vector<int32_t> labels(1000000);
  for (int32_t i = 0; i < 1000000; i++) labels[i] = i % 50;
  int32_t drawn = 0;
  const std::string big = Svg({many.data(), 1000000, labels.data(), codes, 2, "m"}, &drawn);
  EXPECT_EQ(drawn, kMaxPlotPoints);
  EXPECT_EQ(Count(big, "<circle "), kMaxPlotPoints);
  EXPECT_LT(big.size(), 1000000u);
  EXPECT_NE(big.find("; 12000 of 1000000 points drawn"), std::string::npos);
  // Points on one spot with one label are drawn once.
  std::vector<int32_t> same(2 * (kMaxPlotPoints + 1), 5);
  const std::string one = Svg({same.data(), kMaxPlotPoints + 1, nullptr, codes, 1, "s"}, &drawn);
  EXPECT_EQ(drawn, 1);
}

TEST_F(QuantizeCommandTest, PlotWithoutPartitioningColoursByNearestCodeVector) {
  WriteFileBytes(File("s.txt"), "0 0\n1 1\n9 9\n10 10\n");
  WriteFileBytes(File("c.txt"), "0 0\n10 10\n");
  ASSERT_EQ(Vqtool({"import", File("s.txt"), File("s")}).status, 0);
  ASSERT_EQ(Vqtool({"import", "--codebook", File("c.txt"), File("c")}).status, 0);
  RunResult run = Vqtool({"plot", File("s"), File("c"), File("p.svg")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("coloured by their nearest code vectors"), std::string::npos) << run.out;
  const std::string svg = ReadFileBytes(File("p.svg"));
  const std::regex fill("<circle [^>]*fill=\"([^\"]*)\"");
  std::vector<std::string> colours;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), fill); it != std::sregex_iterator();
       ++it) {
    colours.push_back((*it)[1]);
  }
  ASSERT_EQ(colours.size(), 4u);
  EXPECT_EQ(colours[0], colours[1]);
  EXPECT_EQ(colours[2], colours[3]);
  EXPECT_NE(colours[0], colours[2]);
  EXPECT_EQ(svg.find("#808080"), std::string::npos);
  // Squared distances 0, 2, 2, 0 over four vectors of two elements: 0.5.
  EXPECT_NE(svg.find("K = 2, MSE = 0.5000 per element"), std::string::npos);
}

}  // namespace
