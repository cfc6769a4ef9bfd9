// The vqtool program end to end: every command run as a user runs it, on small files whose results
// are known by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cb.h"
#include "memctrl.h"
#include "testutil.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

// Runs the program with these arguments and hands back its exit status and captured output. A dir
// is given where relative file names must resolve inside the test's own folder.
RunResult Vqtool(const std::vector<std::string>& args, const std::string& dir = "") {
  return testutil::Run(VQ_VQTOOL_PATH, args, dir);
}

// The header values and entries of a codebook file, read with the file module.
struct Book {
  // These fields are filled by position in ReadBook, so their order must match the initializer
  // there.
  std::string version;
  int32_t x, y, size, total, bytes, min, max;
  std::vector<std::vector<int32_t>> vectors;  // elements, then Freq
};

// Copies the entries into vectors that own their memory, since the codebook is freed before the
// result is returned.
Book ReadBook(const std::string& path) {
  Codebook codebook;
  ReadCodebook(path.c_str(), codebook);
  Book book{codebook.VersionString, codebook.BlockSizeX, codebook.BlockSizeY,
            codebook.BookSize,      codebook.TotalFreq,  codebook.BytesPerElement,
            codebook.MinValue,      codebook.MaxValue,   {}};
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    std::vector<int32_t> row(codebook.Book[i].Vector,
                             codebook.Book[i].Vector + CodebookDimension(codebook));
    // With the frequency appended, one comparison of rows covers both the elements and the counts.
    row.push_back(codebook.Book[i].Freq);
    book.vectors.push_back(row);
  }
  FreeCodebook(codebook);
  return book;
}

// GoogleTest builds a new fixture object for each test, so files of one test are not seen by
// another.
class VqtoolTest : public testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Returns the full path, so a file can be created right inside an argument list.
  std::string Write(const std::string& name, const std::string& bytes) const {
    WriteFileBytes(File(name), bytes);
    return File(name);
  }
  TempDir dir_;
};

// The cases sit on both sides of the width limits: 255 still takes one byte, 256 takes two, 65536
// three and 16777216 four. A negative value takes four bytes however small it is, as -1 shows.
TEST_F(VqtoolTest, ImportExportRoundTripKeepsEveryValueAndPicksTheByteWidth) {
  struct Case {
    std::string text;
    int32_t bytes, min, max;
  } cases[] = {
      {"0 255\n7 1\n", 1, 0, 255},
      {"0 256\n65535 3\n", 2, 0, 65535},
      {"65536 0\n16777215 9\n", 3, 0, 16777215},
      {"16777216 0\n2147483647 1\n", 4, 0, 2147483647},
      {"-1 0\n5 6\n", 4, -1, 6},
      {"-2147483648 2147483647\n0 -7\n", 4, -2147483647 - 1, 2147483647},
  };
  for (const Case& c : cases) {
    const std::string text = Write("in.txt", c.text);
    // Every case writes the same set.ts and out.txt, so from the second case on the commands would
    // fail without -O.
    RunResult run = Vqtool({"import", "-O", text, File("set")});
    ASSERT_EQ(run.status, 0) << run.err;
    const Book book = ReadBook(File("set.ts"));  // the default extension was added
    EXPECT_EQ(book.version, "VQ TRAINING SET 2.0");
    EXPECT_EQ(book.bytes, c.bytes) << c.text;
    EXPECT_EQ(book.min, c.min) << c.text;
    EXPECT_EQ(book.max, c.max) << c.text;
    EXPECT_EQ(book.x, 2);
    EXPECT_EQ(book.y, 1);
    run = Vqtool({"export", "-O", File("set.ts"), File("out.txt")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(File("out.txt")), c.text);
  }
}

TEST_F(VqtoolTest, MergingCountsIdenticalVectorsAndFrequenciesRoundTrip) {
  // The line "a;b;c;d" is a column header and gives no vector, which leaves four vectors, three of
  // them identical.
  const std::string text = Write("in.csv", "a;b;c;d\n1;2;3;4\n-5;6;7;8\n1;2;3;4\n1;2;3;4\n");
  RunResult run = Vqtool({"import", "--merge", "--block", "2x2", text, File("m.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("4 vectors, 2 distinct of dimension 4 (2 x 2)"), std::string::npos)
      << run.out;
  Book book = ReadBook(File("m.ts"));
  EXPECT_EQ(book.x, 2);
  EXPECT_EQ(book.y, 2);
  EXPECT_EQ(book.total, 4);
  // Entries keep the order of first occurrence, with the frequency last: 3 for the repeated vector
  // and 1 for the other. The total of 4 above still counts the lines before merging.
  EXPECT_EQ(book.vectors, (std::vector<std::vector<int32_t>>{{1, 2, 3, 4, 3}, {-5, 6, 7, 8, 1}}));
  // Without merging every line is an entry of its own.
  ASSERT_EQ(Vqtool({"import", text, File("u.ts")}).status, 0);
  EXPECT_EQ(ReadBook(File("u.ts")).size, 4);

  // Exported with frequencies, imported with them: the same training set.
  ASSERT_EQ(Vqtool({"export", "--freq", File("m.ts"), File("f.txt")}).status, 0);
  EXPECT_EQ(ReadFileBytes(File("f.txt")), "1 2 3 4 3\n-5 6 7 8 1\n");
  // The block shape must be given again because the text holds just the numbers. Without the same
  // shape the byte comparison with m.ts could not hold. This call also covers the --block=2x2
  // spelling.
  ASSERT_EQ(Vqtool({"import", "--freq", "--block=2x2", File("f.txt"), File("back.ts")}).status, 0);
  EXPECT_EQ(ReadFileBytes(File("back.ts")), ReadFileBytes(File("m.ts")));

  // A codebook file is written on request and exported the same way.
  ASSERT_EQ(Vqtool({"import", "--codebook", text, File("c")}).status, 0);
  EXPECT_EQ(ReadBook(File("c.cb")).version, "VQ CODEBOOK 2.0");
}

TEST_F(VqtoolTest, ExistingOutputIsReplacedOnlyWithOverwrite) {
  const std::string text = Write("in.txt", "1 2\n");
  // The old content is not a valid training set, so the unchanged text proves that the refused
  // import did not touch the file.
  const std::string target = Write("old.ts", "keep me");
  RunResult run = Vqtool({"import", text, target});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("ERROR: File already exists: " + target), std::string::npos) << run.err;
  EXPECT_EQ(ReadFileBytes(target), "keep me");
  const std::string svg = Write("p.svg", "keep");
  ASSERT_EQ(Vqtool({"import", text, File("s.ts")}).status, 0);
  // Plot and export are held to the same rule as import, and the file must keep its content after
  // both failures.
  EXPECT_EQ(Vqtool({"plot", File("s.ts"), File("s.ts"), svg}).status, 255);
  EXPECT_EQ(ReadFileBytes(svg), "keep");
  EXPECT_EQ(Vqtool({"export", File("s.ts"), svg}).status, 255);
  EXPECT_EQ(ReadFileBytes(svg), "keep");
  run = Vqtool({"import", "-O", text, target});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadBook(target).size, 1);
}

TEST_F(VqtoolTest, MalformedTextFailsWithTheLineAndWritesNothing) {
  const std::string text = Write("bad.txt", "# data\n1 2\n3 4\n\n5 6 7\n");
  const RunResult run = Vqtool({"import", text, File("bad.ts")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("ERROR: " + text + ", line 5: 3 values where the first vector line has 2"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(FileExists(File("bad.ts")));
  // A 3x1 block needs three elements, while the vectors of the file have two.
  const RunResult shape = Vqtool({"import", "--block", "3x1", Write("ok.txt", "1 2\n"), File("x")});
  EXPECT_EQ(shape.status, 255);
  EXPECT_NE(shape.err.find("the block shape 3x1 does not fit the dimension 2"), std::string::npos);
}

// Each command line must end with status 255 and its own message. The names a, b and c do not
// exist as files, so in most cases the argument fault has to be reported rather than a missing
// file.
TEST_F(VqtoolTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, "ERROR: unknown command \"frobnicate\""},
      {{"import", "--merge"}, "ERROR: the file names are missing"},
      {{"import", "a.txt"}, "ERROR: some file names are missing"},
      {{"import", "a", "b", "c"}, "ERROR: too many file names (c is one too many)"},
      {{"import", "--ascii", "a", "b"}, "ERROR: unknown option --ascii for this command"},
      {{"import", "-S5", "a", "b"}, "ERROR: unknown option -S5"},
      {{"import", "--block", "4", "a", "b"}, "ERROR: invalid block shape \"4\""},
      {{"import", "--block", "0x4", "a", "b"}, "ERROR: invalid block shape \"0x4\""},
      {{"import", "a", "b", "--block"}, "ERROR: the option --block needs a value"},
      {{"import", "--merge=1", "a", "b"}, "ERROR: the option --merge=1 takes no value"},
      {{"export", "--base", "2", "a", "b"}, "ERROR: --base must be 0 or 1"},
      {{"eval", "-O", "a", "b"}, "ERROR: unknown option -O"},
      {{"import", "missing.txt", "b"}, "ERROR: Cannot find the file: missing.txt"},
  };
  for (const Case& c : cases) {
    // Running inside the empty temporary folder lets the listing after the loop show that no
    // failed command left a file behind.
    const RunResult run = Vqtool(c.args, dir_.path());
    EXPECT_EQ(run.status, 255) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(testutil::ListFolder(dir_.path()), std::vector<std::string>{});
  const RunResult help = Vqtool({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("vqtool import"), std::string::npos);
  // Asking for help succeeds, but giving no command at all is an error.
  EXPECT_EQ(Vqtool({}).status, 255);
}

// A 5 x 3 grayscale image: 2 x 2 blocks give three blocks across and two down, the edge blocks
// repeating the last column and row.
const char kImage[] =
    "P2\n5 3\n255\n"
    "1 2 3 4 5\n"
    "6 7 8 9 10\n"
    "11 12 13 14 15\n";

TEST_F(VqtoolTest, BlocksOfAnImageAndTheirDecoding) {
  const std::string image = Write("img.pgm", kImage);
  RunResult run = Vqtool({"blocks", "--block", "2x2", image, File("img.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("6 blocks of 2 x 2 (3 across, 2 down); edge blocks repeat"),
            std::string::npos)
      << run.out;
  const Book set = ReadBook(File("img.ts"));
  EXPECT_EQ(set.x, 2);
  EXPECT_EQ(set.y, 2);
  // The range comes from the image's declared maximum of 255, not from its largest pixel, which is
  // 15.
  EXPECT_EQ(set.max, 255);
  // Blocks go left to right, then down, and the pixels of a block row by row. The third block
  // repeats column 5, and the last one repeats both its column and its row, so 15 fills it.
  EXPECT_EQ(set.vectors, (std::vector<std::vector<int32_t>>{{1, 2, 6, 7, 1},
                                                            {3, 4, 8, 9, 1},
                                                            {5, 5, 10, 10, 1},
                                                            {11, 12, 11, 12, 1},
                                                            {13, 14, 13, 14, 1},
                                                            {15, 15, 15, 15, 1}}));

  // Decoding with the blocks themselves as the codebook gives the image back exactly.
  run = Vqtool({"decode", image, File("img.ts"), File("same.pgm")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("MSE  = 0.000000\nPSNR = infinite"), std::string::npos) << run.out;
  // The length 26 is 11 bytes of header plus 15 pixels. The repeated edge pixels are dropped
  // again, so the picture is 5 x 3 and not 6 x 4. Without --ascii the output is the binary P5
  // form, although the input was P2.
  EXPECT_EQ(ReadFileBytes(File("same.pgm")),
            std::string(
                "P5\n5 3\n255\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 26));

  // Two code vectors: the top left block is nearer to 0 (90 against 170), the others to 10.
  const std::string codes = Write("two.txt", "0 0 0 0\n10 10 10 10\n");
  ASSERT_EQ(Vqtool({"import", "--codebook", "--block", "2x2", codes, File("two.cb")}).status, 0);
  run = Vqtool({"decode", "--ascii", image, File("two.cb"), File("two.pgm")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The second block, 3 4 8 9, lies at 170 from the zero vector and at 90 from the tens, so it
  // becomes 10. The zeros therefore fill just the top left 2 x 2 pixels.
  EXPECT_EQ(ReadFileBytes(File("two.pgm")),
            "P2\n5 3\n255\n0 0 10 10 10 0 0 10 10 10 10 10 10 10 10\n");
  // Squared errors 1 4 49 36 25, 36 49 4 1 0, 1 4 9 16 25: sum 260, MSE 260 / 15.
  EXPECT_NE(run.out.find("MSE  = 17.333333\nPSNR = 35.7420 dB (peak 255)"), std::string::npos)
      << run.out;
}

TEST_F(VqtoolTest, ColourImageGivesPixelsAndDecodesWithAPalette) {
  // The explicit length is needed because the pixels contain zero bytes, at which a plain C string
  // would end: 11 bytes of header and 4 pixels of 3 bytes make 23.
  const std::string image = Write(
      "c.ppm", std::string("P6\n2 2\n255\n\xff\x00\x00\x00\x00\xfe\xf0\x10\x10\x00\x00\x00", 23));
  RunResult run = Vqtool({"blocks", image, File("c.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  const Book set = ReadBook(File("c.ts"));
  EXPECT_EQ(set.x * set.y, 3);
  // The third pixel, f0 10 10 in hexadecimal, becomes one vector of three elements with frequency
  // 1.
  EXPECT_EQ(set.vectors[2], (std::vector<int32_t>{240, 16, 16, 1}));
  const std::string palette = Write("p.txt", "255 0 0\n0 0 255\n");
  ASSERT_EQ(Vqtool({"import", palette, File("p.cb")}).status, 0);
  run = Vqtool({"decode", image, File("p.cb"), File("out.ppm")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The black pixel is equally far from red and blue, at 255 squared from each, and takes red, the
  // first palette entry. The other three pixels go to the nearer colour.
  EXPECT_EQ(ReadFileBytes(File("out.ppm")),
            std::string("P6\n2 2\n255\n\xff\x00\x00\x00\x00\xff\xff\x00\x00\xff\x00\x00", 23));
  // Colour images give one vector per pixel, so a block shape is refused for them.
  EXPECT_EQ(Vqtool({"blocks", "--block", "2x2", image, File("d.ts")}).status, 255);
  // The codebook suits the image here; the .pgm extension of the output is what must be refused,
  // before the file is created.
  run = Vqtool({"decode", image, File("c.ts"), File("out.pgm")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("a colour image cannot be written as PGM"), std::string::npos);
  EXPECT_FALSE(FileExists(File("out.pgm")));
}

// The expected figures are small enough to work out by hand. The true centroids have a third
// vector, (20, 0), which the tested codebook lacks.
TEST_F(VqtoolTest, EvalGivesTheErrorAndTheCentroidIndex) {
  Write("set.txt", "0 0\n2 0\n10 10\n10 12\n20 0\n");
  Write("cb.txt", "1 0\n10 11\n");
  Write("truth.txt", "1 0\n10 11\n20 0\n");
  ASSERT_EQ(Vqtool({"import", File("set.txt"), File("set")}).status, 0);
  ASSERT_EQ(Vqtool({"import", "--codebook", File("cb.txt"), File("cb")}).status, 0);
  ASSERT_EQ(Vqtool({"import", "--codebook", File("truth.txt"), File("truth")}).status, 0);
  // Squared distances to the nearest code vector: 1 1 1 1 and 100 + 121 for (20, 0) from
  // (10, 11); the sum 225 over 5 vectors of 2 elements.
  RunResult run = Vqtool({"eval", File("cb"), File("set"), File("truth")});  // .cb, .ts added
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("MSE per element = 22.500000\n"), std::string::npos) << run.out;
  // Both code vectors match the first two true centroids exactly, so (20, 0) is nobody's nearest
  // and counts as the one missed centroid.
  EXPECT_NE(run.out.find("Centroid Index  = 1 (against " + File("truth.cb") + ": 3 vectors)"),
            std::string::npos)
      << run.out;
  // A codebook compared with itself leaves no centroid unmatched.
  run = Vqtool({"eval", File("truth"), File("set"), File("truth")});
  EXPECT_NE(run.out.find("Centroid Index  = 0"), std::string::npos) << run.out;
  Write("d3.txt", "1 2 3\n");
  ASSERT_EQ(Vqtool({"import", "--codebook", File("d3.txt"), File("d3")}).status, 0);
  // The reference codebook may be left out. The dimensions still have to agree, and the message
  // gives the file name with its added extension.
  run = Vqtool({"eval", File("d3"), File("set")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("has dimension 3 but " + File("set.ts") + " has dimension 2"),
            std::string::npos)
      << run.err;
}

TEST_F(VqtoolTest, PartitioningExportsAsLabelsAndColoursThePlot) {
  Write("set.txt", "0 0\n1 1\n9 9\n");
  Write("cb.txt", "0 0\n9 9\n");
  ASSERT_EQ(Vqtool({"import", File("set.txt"), File("set")}).status, 0);
  ASSERT_EQ(Vqtool({"import", "--codebook", File("cb.txt"), File("cb")}).status, 0);
  // The file states 2 partitions and 3 vectors, then one label per vector, counted from 1.
  Write("set.pa", "VQ PARTITIONING 2.0\n2\n3\n-------------------------------------\n1\n1\n2\n");
  ASSERT_EQ(Vqtool({"export", File("set.pa"), File("set.ts"), File("l1.txt")}).status, 0);
  EXPECT_EQ(ReadFileBytes(File("l1.txt")), "1\n1\n2\n");
  // With --base 0 the labels are shifted down by one, so 1 1 2 becomes 0 0 1. The name "set" must
  // resolve to set.ts here, although set.pa exists as well.
  ASSERT_EQ(Vqtool({"export", "--base", "0", File("set.pa"), File("set"), File("l0.txt")}).status,
            0);
  EXPECT_EQ(ReadFileBytes(File("l0.txt")), "0\n0\n1\n");
  // A partitioning cannot be exported alone: its training set must be named between it and the
  // output.
  RunResult run = Vqtool({"export", File("set.pa"), File("x.txt")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("is a partitioning: give its training set"), std::string::npos);

  run = Vqtool({"plot", "--partitioning", File("set.pa"), File("set"), File("cb"), File("p.svg")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = ReadFileBytes(File("p.svg"));
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  int circles = 0;
  for (std::size_t k = svg.find("<circle"); k != std::string::npos; k = svg.find("<circle", k + 1))
    circles++;
  EXPECT_EQ(circles, 3);
  EXPECT_EQ(svg.find("#808080"), std::string::npos);  // every point has its partition's colour
  // The partitioning is optional for a plot.
  run = Vqtool({"plot", File("set"), File("cb"), File("d3.svg")});
  ASSERT_EQ(run.status, 0);
  Write("d3.txt", "1 2 3\n");
  ASSERT_EQ(Vqtool({"import", File("d3.txt"), File("d3")}).status, 0);
  // The training set has three elements per vector, and the plot has just two axes.
  run = Vqtool({"plot", File("d3"), File("cb"), File("e.svg")});
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("plots need 2-D data"), std::string::npos);
}

}  // namespace
