#include "quality.h"

#include <gtest/gtest.h>

#include <vector>

#include "convert.h"
#include "image_fixture.h"
#include "memctrl.h"

namespace {

Codebook MakeCodebook(int32_t blockSizeX, int32_t blockSizeY,
                      const std::vector<std::vector<int32_t>>& vectors) {
  Codebook codebook;
  CreateNewTrainingSet(codebook, static_cast<int32_t>(vectors.size()), blockSizeX, blockSizeY, 1, 0,
                       255, 0, "");
  SetVerString(codebook.VersionString, CBFILE);
  for (std::size_t i = 0; i < vectors.size(); i++) {
    for (std::size_t k = 0; k < vectors[i].size(); k++) codebook.Book[i].Vector[k] = vectors[i][k];
    codebook.Book[i].Freq = 1;
  }
  codebook.TotalFreq = static_cast<int32_t>(vectors.size());
  return codebook;
}

TEST(CentroidIndex, KnownCases) {
  Codebook truth = MakeCodebook(2, 1, {{0, 0}, {10, 0}, {0, 10}, {10, 10}});
  Codebook same = MakeCodebook(2, 1, {{10, 10}, {0, 10}, {10, 0}, {0, 0}});
  // (5, 0) serves the two true clusters at (0, 0) and (10, 0); (100, 100) serves none.
  Codebook shared = MakeCodebook(2, 1, {{5, 0}, {0, 10}, {10, 10}, {100, 100}});
  Codebook one = MakeCodebook(2, 1, {{3, 3}});
  struct Case {
    const Codebook* a;
    const Codebook* b;
    int32_t orphansOfB, orphansOfA, index;
  } cases[] = {
      {&truth, &truth, 0, 0, 0},  {&same, &truth, 0, 0, 0}, {&shared, &truth, 1, 1, 1},
      {&truth, &shared, 1, 1, 1}, {&one, &truth, 3, 0, 3},  {&truth, &one, 0, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountOrphans(*c.a, *c.b), c.orphansOfB);
    EXPECT_EQ(CountOrphans(*c.b, *c.a), c.orphansOfA);
    EXPECT_EQ(CentroidIndex(*c.a, *c.b), c.index);
  }
  for (Codebook* codebook : {&truth, &same, &shared, &one}) FreeCodebook(*codebook);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

// A 3 x 3 image coded with 2 x 2 blocks: the right column and the bottom row are edge blocks,
// whose missing pixels repeat the last column and row when the nearest code vector is chosen.
TEST(DecodeImage, BlocksAreReplacedByTheirNearestCodeVector) {
  Image image = MakeImage(3, 3, 1, {10, 200, 90, 20, 180, 0, 250, 0, 0});
  Codebook codebook = MakeCodebook(2, 2, {{0, 0, 0, 0}, {100, 100, 100, 100}});
  Image decoded;
  DecodeImage(image, codebook, decoded);
  // Block (1, 0) is 90 90 / 0 0 once padded: 16200 from zeros, 20200 from 100s.  Block (0, 1) is
  // 250 0 / 250 0: 125000 from zeros, 65000 from 100s.
  EXPECT_EQ(SamplesOf(decoded), (std::vector<int32_t>{100, 100, 0, 100, 100, 0, 100, 100, 0}));
  EXPECT_NEAR(ImageMeanSquaredError(image, decoded), 71500.0 / 9.0, 1e-12);
  FreeImage(decoded);
  FreeImage(image);

  // Equal distances go to the lower index; 1 x 1 blocks of a grayscale image.
  Image flat = MakeImage(2, 1, 1, {50, 51});
  Codebook pair = MakeCodebook(1, 1, {{100}, {0}});
  DecodeImage(flat, pair, decoded);
  EXPECT_EQ(SamplesOf(decoded), (std::vector<int32_t>{100, 100}));
  FreeImage(decoded);
  FreeImage(flat);
  FreeCodebook(pair);
  FreeCodebook(codebook);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(DecodeImage, ColourPixelsTakeTheNearestPaletteColour) {
  Image image = MakeImage(3, 1, 3, {250, 10, 0, 20, 20, 200, 128, 128, 128});
  Codebook palette = MakeCodebook(3, 1, {{255, 0, 0}, {0, 0, 255}, {255, 255, 255}});
  Image decoded;
  DecodeImage(image, palette, decoded);
  EXPECT_EQ(SamplesOf(decoded), (std::vector<int32_t>{255, 0, 0, 0, 0, 255, 255, 255, 255}));
  FreeImage(decoded);
  FreeImage(image);
  FreeCodebook(palette);
}

TEST(DecodeImageDeathTest, ColourImageNeedsAPaletteCodebook) {
  Image image = MakeImage(1, 1, 3, {1, 2, 3});
  Codebook blocks = MakeCodebook(2, 2, {{0, 0, 0, 0}});
  Image decoded;
  EXPECT_EXIT(DecodeImage(image, blocks, decoded), testing::ExitedWithCode(255),
              "ERROR: a colour image needs a codebook of RGB colours \\(dimension 3\\), this one "
              "has dimension 4");
}

TEST(ImageToTrainingSet, BlocksAndPixelsBecomeEntries) {
  Image gray = MakeImage(5, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  Codebook set;
  ImageToTrainingSet(gray, 2, 2, set);
  EXPECT_EQ(set.BookSize, 6);
  EXPECT_EQ(set.BlockSizeX, 2);
  EXPECT_EQ(set.BlockSizeY, 2);
  EXPECT_EQ(set.TotalFreq, 6);
  EXPECT_EQ(set.MaxValue, 255);
  EXPECT_EQ(std::vector<int32_t>(set.Book[2].Vector, set.Book[2].Vector + 4),
            (std::vector<int32_t>{5, 5, 10, 10}));
  EXPECT_EQ(set.Book[2].VectorMean, 8);  // 7.5 rounds up
  FreeCodebook(set);
  Image rgb = MakeImage(2, 1, 3, {1, 2, 3, 4, 5, 6});
  ImageToTrainingSet(rgb, 1, 1, set);
  EXPECT_EQ(set.BookSize, 2);
  EXPECT_EQ(CodebookDimension(set), 3);
  EXPECT_EQ(std::vector<int32_t>(set.Book[1].Vector, set.Book[1].Vector + 3),
            (std::vector<int32_t>{4, 5, 6}));
  FreeCodebook(set);
  FreeImage(gray);
  FreeImage(rgb);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

}  // namespace
