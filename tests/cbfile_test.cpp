/*
 * Checks codebook files from both ends: bytes written against bytes expected, files read back
 * against what was written, and damaged input against the error that must stop the program. Make
 * turns a Shape and a list of Entry values into a Codebook, WriteCodebook stores it, and
 * ReadCodebook loads it for comparison. Warnings are expected on standard output and so are
 * captured around the read. Fatal errors run in death-test child processes that must exit with
 * 255, after which the parent inspects the folder for stray or damaged files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cb.h"
#include "file.h"
#include "memctrl.h"
#include "memory_check.h"
#include "testutil.h"

namespace {

using testutil::ListFolder;
using testutil::ReadFileBytes;
using testutil::TempDir;
using testutil::WriteFileBytes;

// One vector to store. The elements must number at least width x height of the Shape used with it,
// because Make copies that many without looking at the vector's size. The name is only borrowed,
// so its text has to outlive the Entry.
struct Entry {
  std::vector<int32_t> elements;
  int32_t freq;
  const char* name = nullptr;
};

// Codebook parameters whose defaults describe the smallest useful case: 2 x 1 vectors of one-byte
// elements from 0 to 255 with no method text. Tests override the leading fields by position, so
// the order of the members matters to the case tables.
struct Shape {
  int kind = CBFILE;
  int32_t width = 2;
  int32_t height = 1;
  int32_t bytes = 1;
  int32_t minValue = 0;
  int32_t maxValue = 255;
  int32_t extraValue = 0;
  const char* generationMethod = "";
};

// Builds the codebook in memory. TotalFreq is not filled in here, so tests that check it after a
// write see what WriteCodebook worked out. An empty entry list gives a codebook of size 0, and the
// loop is skipped.
void Make(Codebook& codebook, const Shape& shape, const std::vector<Entry>& entries) {
  const int32_t size = static_cast<int32_t>(entries.size());
  CreateNewTrainingSet(codebook, size, shape.width, shape.height, shape.bytes, shape.minValue,
                       shape.maxValue, shape.extraValue, shape.generationMethod);
  SetVerString(codebook.VersionString, shape.kind);
  for (int32_t i = 0; i < size; ++i) {
    std::memcpy(codebook.Book[i].Vector, entries[i].elements.data(),
                sizeof(int32_t) * static_cast<std::size_t>(shape.width * shape.height));
    codebook.Book[i].Freq = entries[i].freq;
    ChangeVectorName(&codebook.Book[i], entries[i].name);
  }
}

// Plain reference for the vector mean: floor(sum / dimension + 0.5) in long double.
int32_t ReferenceMean(const int32_t* vector, int32_t dimension) {
  // 64 bits are needed: two elements of INT32_MAX already overflow a 32-bit sum.
  int64_t sum = 0;
  for (int32_t k = 0; k < dimension; ++k) sum += vector[k];
  // Floor after adding one half sends ties upwards, for negative sums too. {3, 200} gives 101.5
  // and so 102; {-3, -2, 0} gives -5/3, about -1.67, and so -2. Truncating division would give 101
  // and -1.
  return static_cast<int32_t>(std::floor(static_cast<long double>(sum) / dimension + 0.5L));
}

// Gives a missing name a printable form, since a std::string must not be built from a null
// pointer.
std::string NameOf(const BookNode& node) {
  return node.Name ? node.Name : "<null>";
}

// Every test gives back all the memory it took.
class CodebookFile : public testutil::MemoryCheckedTest {
 protected:
  // Reads the bytes as a codebook file; captures what the reader prints on standard output.
  std::string ReadBytes(const std::string& bytes, Codebook& codebook) {
    const std::string path = dir_.File("in.cb");
    WriteFileBytes(path, bytes);
    testing::internal::CaptureStdout();
    ReadCodebook(path.c_str(), codebook);
    // This also ends the capture. googletest allows one standard output capture at a time, so each
    // CaptureStdout has to be closed like this before the next one starts.
    return testing::internal::GetCapturedStdout();
  }

  // googletest builds a new fixture object for each test, so tests can use the same file names
  // without meeting. Loops inside one test do share the folder, which is why they write with the
  // overwrite flag set to 1.
  TempDir dir_;
};

const std::string kSeparatorLine = "-------------------------------------\n";

// Pins the version 2 format. An empty method text produces no line at all, so the separator
// follows the eight integers directly. A record is the name with its zero byte, the elements, then
// the frequency in four bytes, high byte first: 258 is stored as 00 00 01 02. The string lengths 8
// and 7 are given explicitly because a literal with zero bytes would otherwise end at the first
// one.
TEST_F(CodebookFile, ExampleFileIsByteExact) {
  Codebook codebook;
  Make(codebook, Shape{}, {{{3, 200}, 5, "a"}, {{0, 1}, 258}});
  const std::string path = dir_.File("example.cb");
  WriteCodebook(path.c_str(), codebook, 0);
  // Make left the total alone, so 263 = 5 + 258 shows that writing also updates the codebook in
  // memory.
  EXPECT_EQ(codebook.TotalFreq, 263);
  FreeCodebook(codebook);
  const std::string expected = "VQ CODEBOOK 2.0\n2\n1\n2\n263\n1\n0\n255\n0\n" + kSeparatorLine +
                               std::string("a\0\x03\xC8\0\0\0\x05", 8) +
                               std::string("\0\0\x01\0\0\x01\x02", 7);
  EXPECT_EQ(ReadFileBytes(path), expected);
  // The folder listing shows that nothing besides the target, such as a temporary file, stays
  // behind.
  EXPECT_EQ(ListFolder(dir_.path()), std::vector<std::string>{"example.cb"});
}

TEST_F(CodebookFile, WrittenFilesReadBackIdentically) {
  // 79 characters is the longest name and method text expected to survive; a name of 80 is fatal
  // and a longer method line is cut, as later tests show.
  const std::string name79(79, 'n');
  const std::string method79(79, 'm');
  // The cases sit at the limits of each element width. In the two-byte case the frequencies 9 and
  // 2147483638 add up to exactly 2147483647, the largest total allowed. Negative elements appear
  // only with four bytes, because narrower widths reject them.
  const struct {
    const char* label;
    Shape shape;
    std::vector<Entry> entries;
  } cases[] = {
      {"1 byte, names",
       {CBFILE, 2, 1, 1, 0, 255, 0, "Random+LS Version 0.07"},
       {{{0, 255}, 1, "x"}, {{7, 8}, 0, ""}, {{1, 2}, 3, name79.c_str()}}},
      {"2 bytes, training set, 2x2",
       {TSFILE, 2, 2, 2, 0, 65535, -4, ""},
       {{{0, 300, 65535, 256}, 9}, {{1, 1, 2, 2}, 2147483638}}},
      {"3 bytes",
       {CBFILE, 3, 1, 3, 0, 16777215, 1, method79.c_str()},
       {{{16777215, 65536, 0}, 1, "three"}}},
      {"4 bytes, negative and large",
       {CBFILE, 3, 1, 4, INT32_MIN, INT32_MAX, INT32_MIN, "m"},
       {{{-1, INT32_MIN, INT32_MAX}, 4}, {{-3, -2, 0}, 1, "neg"}}},
      {"no entries", {TSFILE, 4, 4, 1, 0, 255, 0, ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Codebook written;
    Make(written, c.shape, c.entries);
    const std::string path = dir_.File("round.cb");
    WriteCodebook(path.c_str(), written, 1);

    Codebook back;
    testing::internal::CaptureStdout();
    ReadCodebook(path.c_str(), back);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // TotalFreq in the header agrees
    EXPECT_STREQ(back.VersionString, written.VersionString);
    EXPECT_STREQ(back.GenerationMethod, written.GenerationMethod);
    EXPECT_EQ(
        std::vector<int32_t>({back.BlockSizeX, back.BlockSizeY, back.BookSize, back.TotalFreq,
                              back.BytesPerElement, back.MinValue, back.MaxValue, back.ExtraValue}),
        std::vector<int32_t>({written.BlockSizeX, written.BlockSizeY, written.BookSize,
                              written.TotalFreq, written.BytesPerElement, written.MinValue,
                              written.MaxValue, written.ExtraValue}));
    // The reader allocates exactly as many nodes as there are records, and none for the empty set.
    EXPECT_EQ(back.AllocatedSize, back.BookSize);
    const int32_t dimension = CodebookDimension(written);
    for (int32_t i = 0; i < back.BookSize; ++i) {
      const BookNode& e = back.Book[i];
      EXPECT_EQ(std::vector<int32_t>(e.Vector, e.Vector + dimension), c.entries[i].elements);
      EXPECT_EQ(e.Freq, c.entries[i].freq);
      EXPECT_EQ(e.VectorMean, ReferenceMean(e.Vector, dimension));
      // A null name and an empty one are both stored as a lone zero byte, so the file cannot tell
      // them apart and both are expected back as null.
      const bool named = c.entries[i].name != nullptr && c.entries[i].name[0] != '\0';
      EXPECT_EQ(NameOf(e), named ? c.entries[i].name : "<null>");  // an empty name reads as none
    }
    FreeCodebook(written);
    FreeCodebook(back);
  }
}

// A set read from a file holds its elements in one block: reading 3000 records takes as many
// allocations as reading 3, and the records are those written.
TEST_F(CodebookFile, ReadingTakesAllocationsIndependentOfTheSize) {
  uint64_t allocations[2] = {0, 0};
  int32_t run = 0;
  for (const int32_t size : {3, 3000}) {
    std::vector<Entry> entries;
    // The remainders keep every element within one byte, which the default Shape requires, and the
    // frequencies between 1 and 5, while neighbouring records still differ.
    for (int32_t i = 0; i < size; ++i) entries.push_back({{i % 251, (7 * i) % 256}, 1 + i % 5});
    Codebook written;
    Make(written, Shape{TSFILE}, entries);
    const std::string path = dir_.File("size.ts");
    WriteCodebook(path.c_str(), written, 1);
    FreeCodebook(written);
    Codebook back;
    // Taken right before the read and compared right after it, so building and writing the set do
    // not count.
    const uint64_t before = GetMemoryCounters().nallocated;
    ReadCodebook(path.c_str(), back);
    allocations[run++] = GetMemoryCounters().nallocated - before;
    // Fatal on mismatch, because the loop below indexes Book up to size.
    ASSERT_EQ(back.BookSize, size);
    for (int32_t i = 0; i < size; ++i) {
      ASSERT_EQ(std::vector<int32_t>(back.Book[i].Vector, back.Book[i].Vector + 2),
                entries[i].elements)
          << i;
      ASSERT_EQ(back.Book[i].Freq, entries[i].freq) << i;
    }
    FreeCodebook(back);
  }
  EXPECT_EQ(allocations[0], allocations[1]);
}

TEST_F(CodebookFile, BundledSampleReadsAndWritesBackUnchanged) {
  const std::string sample = std::string(VQ_DATA_DIR) + "/sample.ts";
  Codebook set;
  testing::internal::CaptureStdout();
  ReadCodebook(sample.c_str(), set);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(RecognizeVersionstr(set.VersionString), TSFILE);
  EXPECT_EQ(set.BookSize, 16384);
  EXPECT_EQ(CodebookDimension(set), 16);
  EXPECT_EQ(set.TotalFreq, 16384);
  const std::string copy = dir_.File("copy.ts");
  WriteCodebook(copy.c_str(), set, 0);
  FreeCodebook(set);
  // Compared inside EXPECT_TRUE so that a difference does not print both whole files, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadFileBytes(copy) == ReadFileBytes(sample));
}

TEST_F(CodebookFile, OverwriteReplacesAnExistingFile) {
  const std::string path = dir_.File("out.cb");
  WriteFileBytes(path, "old");
  Codebook codebook;
  Make(codebook, Shape{}, {{{1, 2}, 1}});
  WriteCodebook(path.c_str(), codebook, 1);
  FreeCodebook(codebook);
  // The 16 characters are the 15 of the version line plus its line feed.
  EXPECT_EQ(ReadFileBytes(path).substr(0, 16), "VQ CODEBOOK 2.0\n");
  EXPECT_EQ(ListFolder(dir_.path()), std::vector<std::string>{"out.cb"});
}

TEST_F(CodebookFile, HeaderTextVariants) {
  // An empty name, the elements 5 and 6, and frequency 1. The loop checks these values after each
  // header, which proves that the reader stopped at the right byte however the header was spelled.
  const std::string record = std::string("\0\x05\x06\0\0\0\x01", 7);
  const std::string longLine(100, 'g');
  const struct {
    const char* label;
    // Integers may be decimal, octal or hexadecimal, signed, and parted by any white space: 010
    // gives 8, 0X10 gives 16 and -0x10 gives -16. A line that starts with a hyphen where the
    // method would stand is already the separator. Lines cut to 79 characters must still be
    // consumed to their end, or the rest would be taken for the next field.
    std::string header;  // everything before the records
    int32_t blockSizeX;
    int32_t bookSize;
    std::string method;
    int32_t minValue = 0;
    int32_t maxValue = 255;
    std::string version = "VQ CODEBOOK 2.0";
  } cases[] = {
      {"octal and hexadecimal", "VQ CODEBOOK 2.0\n02\n0x1\n+1\n1\n1\n010\n0X10\n0\n-\n", 2, 1, "",
       8, 16},
      {"negative values", "VQ CODEBOOK 2.0\n2\n1\n1\n1\n1\n-0x10\n-0\n0\n-\n", 2, 1, "", -16, 0},
      {"one hyphen, no method", "VQ CODEBOOK 2.0\n2 1 1 1 1 0 255 0 -\n", 2, 1, ""},
      {"blanks before the method", "VQ CODEBOOK 2.0\n2\n1\n1\n1\n1\n0\n255\n0\n   GLA\n---\n", 2, 1,
       "GLA"},
      {"79-character method",
       "VQ CODEBOOK 2.0\n2\n1\n1\n1\n1\n0\n255\n0\n" + std::string(79, 'g') + "\n" + kSeparatorLine,
       2, 1, std::string(79, 'g')},
      {"longer method line is cut",
       "VQ CODEBOOK 2.0\n2\n1\n1\n1\n1\n0\n255\n0\n" + longLine + "\n" + kSeparatorLine, 2, 1,
       std::string(79, 'g')},
      {"long first line", "VQ CODEBOOK 2.0 " + longLine + "\n2\n1\n1\n1\n1\n0\n255\n0\n-\n", 2, 1,
       "", 0, 255, ("VQ CODEBOOK 2.0 " + longLine).substr(0, 79)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Codebook codebook;
    // The empty result also means that no frequency warning appeared, since the header total of 1
    // matches the single record.
    EXPECT_EQ(ReadBytes(c.header + record + "trailing bytes are ignored", codebook), "");
    EXPECT_EQ(codebook.BlockSizeX, c.blockSizeX);
    EXPECT_EQ(codebook.BookSize, c.bookSize);
    EXPECT_EQ(codebook.GenerationMethod, c.method);
    EXPECT_EQ(codebook.MinValue, c.minValue);
    EXPECT_EQ(codebook.MaxValue, c.maxValue);
    EXPECT_EQ(std::string(codebook.VersionString), c.version);
    EXPECT_EQ(codebook.Book[0].Vector[0], 5);
    EXPECT_EQ(codebook.Book[0].Vector[1], 6);
    EXPECT_EQ(codebook.Book[0].Freq, 1);
    FreeCodebook(codebook);
  }
}

// The header claims 10 while the records carry 5 + 7 = 12. The mismatch is only a warning, and the
// total counted from the records replaces the one in the header.
TEST_F(CodebookFile, FrequencyWarningOnlyForVersion2) {
  Codebook codebook;
  const std::string file = "VQ TRAINING SET 2.0\n1\n1\n2\n10\n1\n0\n255\n0\n" + kSeparatorLine +
                           std::string("\0\x01\0\0\0\x05\0\x02\0\0\0\x07", 12);
  EXPECT_EQ(ReadBytes(file, codebook),
            "WARNING: TotalFreq header field = 10 but calculated totalfreq = 12.\n");
  EXPECT_EQ(codebook.TotalFreq, 12);
  FreeCodebook(codebook);
}

// Version 1: header integers BlockSizeX, BlockSizeY, BookSize, ExtraValue, three ignored values,
// MaxValue; a generation-method line only for codebooks; records of one-byte elements and a
// two-byte frequency, low byte first.
TEST_F(CodebookFile, OldLayoutReadsAndIsWrittenBackAsVersion2) {
  const struct {
    std::string firstLine;
    std::string methodLine;
    int kind;
  } cases[] = {
      {"VQ CODEBOOK 1.0", "old method\n", CBFILE},
      {"VQ TRAINING SET 0", "", TSFILE},
      {"CODES 12.0", "", NOTFOUND},  // 12.0 is read as version 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    // The first record is 03 C8 05 01: elements 3 and 200, then frequency 5 + 1 x 256 = 261. The
    // second has elements 0 and 1 and frequency 2. There is no name byte. The values 5, 6 and 7 in
    // the header are the ignored ones.
    const std::string file = c.firstLine + "\n2\n1\n2\n77\n5\n6\n7\n200\n" + c.methodLine +
                             "---\n" + std::string("\x03\xC8\x05\x01\x00\x01\x02\x00", 8);
    Codebook codebook;
    EXPECT_EQ(ReadBytes(file, codebook), "");  // no frequency warning for old files
    EXPECT_STREQ(codebook.VersionString, c.firstLine.c_str());
    EXPECT_EQ(codebook.BookSize, 2);
    EXPECT_EQ(codebook.ExtraValue, 77);
    EXPECT_EQ(codebook.MaxValue, 200);
    EXPECT_EQ(codebook.BytesPerElement, 1);
    EXPECT_EQ(codebook.MinValue, 0);
    // The old header has no total, so it is summed from the records.
    EXPECT_EQ(codebook.TotalFreq, 261 + 2);
    EXPECT_EQ(codebook.GenerationMethod,
              c.methodLine.empty() ? std::string() : std::string("old method"));
    EXPECT_EQ(codebook.Book[0].Vector[1], 200);
    EXPECT_EQ(codebook.Book[0].Freq, 261);
    EXPECT_EQ(codebook.Book[0].Name, nullptr);
    EXPECT_EQ(codebook.Book[1].Freq, 2);
    EXPECT_EQ(codebook.Book[0].VectorMean, 102);

    const std::string out = dir_.File("out.cb");
    WriteCodebook(out.c_str(), codebook, 1);
    const std::string written = ReadFileBytes(out);
    // Writing always upgrades the version line. A first line of no known kind is written as a
    // codebook.
    EXPECT_EQ(written.substr(0, written.find('\n')),
              c.kind == TSFILE ? "VQ TRAINING SET 2.0" : "VQ CODEBOOK 2.0");
    Codebook back;
    testing::internal::CaptureStdout();
    ReadCodebook(out.c_str(), back);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(back.BookSize, 2);
    EXPECT_EQ(back.Book[0].Freq, 261);
    EXPECT_EQ(back.Book[1].Vector[1], 1);
    EXPECT_EQ(back.ExtraValue, 77);
    EXPECT_EQ(RecognizeVersionstr(back.VersionString), c.kind == TSFILE ? TSFILE : CBFILE);
    FreeCodebook(back);
    FreeCodebook(codebook);
  }
}

// The match is case-sensitive and covers only the start of the text: what follows the prefix is
// free, but a text shorter than the prefix does not match.
TEST(CodebookFileKinds, RecognizeVersionstrComparesPrefixes) {
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"VQ CODEBOOK 2.0", CBFILE},
      {"VQ CODEBOOKS of mine", CBFILE},
      {"VQ TRAINING SET 1.0", TSFILE},
      {"VQ PARTITIONING 2.0", PAFILE},
      {"vq codebook 2.0", NOTFOUND},
      {"VQ TRAINING", NOTFOUND},
      {"", NOTFOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(RecognizeVersionstr(c.text), c.kind) << c.text;
}

// A name is tried as it stands, then with extensions chosen by the digits of the order: 21 finds
// data.ts while 2 alone finds nothing. A match needs a recognised first line, so data.cb yields
// nothing even when named in full.
TEST(CodebookFileKinds, FindingAFileByKindTriesTheExtensionsInOrder) {
  TempDir dir;
  WriteFileBytes(dir.File("data.ts"), "VQ TRAINING SET 2.0\n");
  WriteFileBytes(dir.File("data.cb"), "not a codebook\n");
  WriteFileBytes(dir.File("set.cb"), "VQ TRAINING SET 2.0\n");  // kind by content, not extension
  WriteFileBytes(dir.File("named"), "VQ PARTITIONING 2.0\n");
  const struct {
    std::string name;
    int order;
    int kind;
    std::string after;
  } cases[] = {
      {dir.File("data"), 21, TSFILE, dir.File("data.ts")},
      {dir.File("data"), 2, NOTFOUND, dir.File("data")},
      {dir.File("set"), 321, TSFILE, dir.File("set.cb")},
      {dir.File("named"), 1, PAFILE, dir.File("named")},
      {dir.File("other.x"), 123, NOTFOUND, dir.File("other.x")},  // has an extension of its own
      {dir.File("data.cb"), 1, NOTFOUND, dir.File("data.cb")},
  };
  for (const auto& c : cases) {
    // The function appends the extension in the caller's buffer, so there must be room for three
    // more characters and the closing zero.
    std::vector<char> name(c.name.size() + 4, '\0');
    std::strcpy(name.data(), c.name.c_str());
    EXPECT_EQ(DetermineCBFileTypeConsideringOrder(name.data(), c.order), c.kind) << c.name;
    // The name changes only when a file was found through an added extension; a failed search
    // leaves it as it was.
    EXPECT_EQ(std::string(name.data()), c.after);
  }
}

TEST(CodebookFileKindsDeathTest, InvalidSearchOrderStops) {
  TempDir dir;
  // Zero, a number containing a digit beyond 3, and a negative number are each refused before any
  // search result is returned.
  for (const int order : {0, 14, -2}) {
    std::string name = dir.File("none") + std::string(4, '\0');
    EXPECT_EXIT(DetermineCBFileTypeConsideringOrder(name.data(), order),
                testing::ExitedWithCode(255),
                "ERROR: invalid priority order in DetermineCBFileTypeConsideringOrder: " +
                    std::to_string(order) + "\n");
  }
}

// ---- Malformed files -------------------------------------------------------------------------

// Reads the file and, if that returned, writes it out again; a malformed file must stop the
// program in the reader, before any output exists.
void ReadThenWrite(const std::string& in, const std::string& out) {
  Codebook codebook;
  ReadCodebook(in.c_str(), codebook);
  WriteCodebook(out.c_str(), codebook, 1);
  // Reached only when the bad file was accepted. Exit code 0 differs from the expected 255, so the
  // death test then fails.
  std::exit(0);
}

std::string Header(const std::string& values, const std::string& first = "VQ CODEBOOK 2.0") {
  return first + "\n" + values + "\n" + kSeparatorLine;
}

TEST(CodebookFileDeathTest, MalformedFilesStopWithTheirMessage) {
  // A 2 x 1 codebook of one vector with one byte per element. Most cases change one value of this
  // header, so that only the fault under test can stop the reader.
  const std::string good = "2\n1\n1\n1\n1\n0\n255\n0";
  // Eight bytes, one more than the smallest record of 1 + 2 x 1 + 4 = 7, hence the figures in the
  // size messages.
  const std::string record = std::string("a\0\x01\x02\0\0\0\x01", 8);
  const struct {
    const char* label;
    // Files that end inside a record must first pass the size check. With two bytes per element a
    // record needs at least 1 + 4 + 4 = 9 bytes; the nine bytes given spend six on the name,
    // leaving three of the four element bytes. The dimension 100000 x 20000 still fits in 32 bits,
    // so it reaches the size check, while 65536 x 65536 is stopped earlier.
    std::string bytes;
    // Searched for within the child's standard error, so a part of the message is enough, and
    // literal brackets and dots need escaping.
    std::string message;  // regular expression
  } cases[] = {
      {"empty file", "", "ERROR: empty header \\(NULL\\)\n"},
      {"zero byte first", std::string("\0VQ CODEBOOK 2.0\n", 17), "ERROR: empty header \\(0x00\\)"},
      {"no version", Header(good, "VQ TRAINING SET"), "ERROR: No version number found in header"},
      {"version 3", Header(good, "VQ CODEBOOK 3.0"), "ERROR: Unknown file version number \\(3\\)"},
      {"ends in the header", "VQ CODEBOOK 2.0\n2\n1\n1\n",
       "ERROR: Header field TotalFreq is missing in .*in\\.cb \\(end of file\\)"},
      {"ends before the method line", "VQ CODEBOOK 2.0\n" + good + "\n",
       "ERROR: empty header \\(NULL\\)"},
      {"08 is no octal number", Header("08\n1\n1\n1\n1\n0\n255\n0") + record,
       "ERROR: Header field BlockSizeX in .* is not a 32-bit integer: \"08\""},
      {"text for a number", Header("2\n1\nmany\n1\n1\n0\n255\n0") + record,
       "ERROR: Header field BookSize in .* is not a 32-bit integer: \"many\""},
      {"number too large", Header("2\n1\n99999999999\n1\n1\n0\n255\n0") + record,
       "ERROR: Header field BookSize in .* is not a 32-bit integer: \"99999999999\""},
      {"lone sign", Header("2\n1\n- 1\n1\n1\n0\n255\n0") + record,
       "ERROR: Header field BookSize in .* is not a 32-bit integer: \"-\""},
      {"old header ends", "VQ TRAINING SET 1\n2\n1\n1\n0\n0\n",
       "ERROR: Header field 6 \\(unused\\) is missing"},
      {"zero width", Header("0\n1\n1\n1\n1\n0\n255\n0") + record,
       "ERROR: Invalid BlockSizeX \\(0\\) in .*: must be at least 1"},
      {"negative height", Header("2\n-3\n1\n1\n1\n0\n255\n0") + record,
       "ERROR: Invalid BlockSizeY \\(-3\\)"},
      {"dimension beyond 32 bits", Header("65536\n65536\n1\n1\n1\n0\n255\n0") + record,
       "ERROR: Vector dimension BlockSizeX x BlockSizeY \\(65536 x 65536\\) in .* is too large"},
      {"negative size", Header("2\n1\n-1\n1\n1\n0\n255\n0") + record,
       "ERROR: Invalid BookSize \\(-1\\) in .*: must not be negative"},
      {"no bytes per element", Header("2\n1\n1\n1\n0\n0\n255\n0") + record,
       "ERROR: Invalid BytesPerElement \\(0\\) in .*: must be 1 to 4"},
      {"five bytes per element", Header("2\n1\n1\n1\n5\n0\n255\n0") + record,
       "ERROR: Invalid BytesPerElement \\(5\\)"},
      {"absurd size", Header("2\n1\n2000000000\n1\n1\n0\n255\n0") + record,
       "ERROR: BookSize \\(2000000000\\) in .* is larger than the file can hold: 8 bytes follow "
       "the header, and each vector takes at least 7"},
      {"absurd dimension", Header("100000\n20000\n1\n1\n1\n0\n255\n0") + record,
       "ERROR: BookSize \\(1\\) in .* is larger than the file can hold"},
      {"no records", Header(good), "ERROR: BookSize \\(1\\) .* 0 bytes follow the header"},
      {"ends in a name", Header(good) + "abcdefgh", "ERROR: premature end of file\n"},
      {"ends in the elements",
       Header("2\n1\n1\n1\n2\n0\n255\n0") + std::string("abcde\0\x01\x02\x03", 9),
       "ERROR: unable to read from file\\.\n"},
      {"ends in the frequency", Header(good) + std::string("abc\0\x01\x02\0\0\0", 9),
       "ERROR: unable to read from file\\.\n"},
      {"name of 80 characters",
       Header(good) + std::string(80, 'n') + std::string("\0\1\2\0\0\0\1", 7),
       "ERROR: Too long vector name:\n" + std::string(80, 'n') + "\nMaximum is 80 characters\\.\n"},
      {"negative frequency", Header(good) + std::string("\0\x01\x02\xFF\xFF\xFF\xFE", 7),
       "ERROR: Negative frequency \\(-2\\) of vector 0 in .*in\\.cb"},
      {"total frequency beyond 32 bits",
       Header("2\n1\n2\n1\n1\n0\n255\n0") + std::string("\0\1\2\x7F\xFF\xFF\xFF\0\1\2\0\0\0\1", 14),
       "ERROR: Total frequency of the vectors in .*in\\.cb exceeds 2147483647 \\(at vector 1\\)"},
      {"old layout ends in a record",
       "VQ TRAINING SET 1\n2\n1\n1\n0\n0\n0\n0\n255\n-\n\x01\x02\x03",
       "ERROR: BookSize \\(1\\) in .* 3 bytes follow the header, and each vector takes at least 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string in = dir.File("in.cb");
    WriteFileBytes(in, c.bytes);
    EXPECT_EXIT(ReadThenWrite(in, dir.File("out.cb")), testing::ExitedWithCode(255), c.message);
    // The child works in the same folder, so an output file it had started would show up here.
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"in.cb"});
  }
}

TEST(CodebookFileDeathTest, MissingInputStops) {
  TempDir dir;
  EXPECT_EXIT(ReadThenWrite(dir.File("none.ts"), dir.File("out.cb")), testing::ExitedWithCode(255),
              "ERROR: Cannot find the file: .*none\\.ts\n");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{});
}

// ---- Codebooks that cannot be written --------------------------------------------------------

void WriteAndExit(const Shape& shape, const std::vector<Entry>& entries, const std::string& path,
                  int overwrite) {
  Codebook codebook;
  Make(codebook, shape, entries);
  WriteCodebook(path.c_str(), codebook, overwrite);
  // As in ReadThenWrite, code 0 marks a write that wrongly succeeded.
  std::exit(0);
}

TEST(CodebookFileDeathTest, UnwritableCodebooksLeaveTheOldFile) {
  Shape twoBytes;
  twoBytes.bytes = 2;
  Shape fiveBytes;
  fiveBytes.bytes = 5;
  // Each case has one fault. In the first, vector 0 is valid and 300 appears only in vector 1, so
  // the old file must survive an error found partway through the data. The total case adds 1 to
  // INT32_MAX. The last codebook is valid and is refused only because the target exists and
  // overwrite is 0.
  const struct {
    const char* label;
    Shape shape;
    std::vector<Entry> entries;
    int overwrite;
    std::string message;
  } cases[] = {
      {"element too big",
       Shape{},
       {{{1, 2}, 1}, {{300, 2}, 1}},
       1,
       "ERROR: Vector element value is too big \\(300\\)\\. Increase bytes/elem ratio\\.\n"},
      {"negative element in 2 bytes",
       twoBytes,
       {{{-1, 2}, 1}},
       1,
       "ERROR: Vector element value is too big \\(-1\\)"},
      {"negative frequency",
       Shape{},
       {{{1, 2}, -5}},
       1,
       "ERROR: Negative frequency \\(-5\\) of vector 0\\."},
      {"total frequency too large",
       Shape{},
       {{{1, 2}, INT32_MAX}, {{1, 2}, 1}},
       1,
       "ERROR: Total frequency of the codebook exceeds 2147483647\\."},
      {"bytes per element",
       fiveBytes,
       {{{1, 2}, 1}},
       1,
       "ERROR: Invalid BytesPerElement \\(5\\): must be 1 to 4\\."},
      {"exists, no overwrite",
       Shape{},
       {{{1, 2}, 1}},
       0,
       "ERROR: File already exists: .*out\\.cb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string out = dir.File("out.cb");
    WriteFileBytes(out, "old contents");
    EXPECT_EXIT(WriteAndExit(c.shape, c.entries, out, c.overwrite), testing::ExitedWithCode(255),
                c.message);
    EXPECT_EQ(ReadFileBytes(out), "old contents");
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
  }
}

void WriteBeyondTheFileSizeLimit(const std::string& path) {
  // The default action of SIGXFSZ kills the process. With the signal ignored, a write past the
  // limit fails with an error instead, which is the path under test.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  // The limit applies to the calling process, so this must run only inside the death test's child.
  limit.rlim_cur = limit.rlim_max = 20000;
  setrlimit(RLIMIT_FSIZE, &limit);
  Shape shape;
  shape.width = 1000;
  // 50 records of 1 + 1000 + 4 bytes make 50250 bytes, well beyond the limit of 20000, so the
  // write has to fail before the file is complete.
  std::vector<Entry> entries(50, Entry{std::vector<int32_t>(1000, 7), 1});
  WriteAndExit(shape, entries, path, 1);
}

TEST(CodebookFileDeathTest, FailedWriteStopsAndLeavesTheOldFile) {
  TempDir dir;
  const std::string out = dir.File("out.cb");
  WriteFileBytes(out, "old contents");
  EXPECT_EXIT(WriteBeyondTheFileSizeLimit(out), testing::ExitedWithCode(255),
              "ERROR: unable to write to file\\.");
  // The old contents must still be whole although the new data was partly written, and the listing
  // below shows that no partial file remains.
  EXPECT_EQ(ReadFileBytes(out), "old contents");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
}

}  // namespace
