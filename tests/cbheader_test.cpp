// The pure header parsers of the codebook file format and of the header lexer: a table of header
// texts and what the parsers must find in them, and the fatal wrapper's messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cbfile.h"
#include "filehead.h"

namespace {

// A stream over the bytes of a text (zero bytes included).
struct MemoryFile {
  explicit MemoryFile(const std::string& bytes) : data(bytes) {
    file = fmemopen(data.data(), data.size(), "r");
  }
  ~MemoryFile() { std::fclose(file); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string data;
  FILE* file;
};

const std::string kSep = "-------------------------------------\n";
const std::string kNew = "VQ CODEBOOK 2.0\n";
// A sound version 2 header of a 2 x 1 codebook of 3 vectors, 1 byte per element (7 bytes each).
const std::string kInts = "2\n1\n3\n6\n1\n0\n255\n0\n";

constexpr int64_t kTextSize = -2;  // the file size is the size of the text plus 21 record bytes

struct HeaderCase {
  const char* label;
  std::string text;
  int64_t fileSize;
  CodebookHeaderFault fault;
  int version;
  const char* field;  // kLexer: the field named, or null for a text line
  HeaderFault item;   // kLexer: the lexer's fault
  const char* token;  // kNotInteger: the rejected text shown
};

using F = CodebookHeaderFault;
using L = HeaderFault;

const HeaderCase kCases[] = {
    {"sound", kNew + kInts + "method\n" + kSep, kTextSize, F::kNone, 2, nullptr, L::kNone, ""},
    {"no method, CRLF", kNew + "2\r\n1\r\n3\r\n6\r\n1\r\n0\r\n255\r\n0\r\n" + "---\r\n", kTextSize,
     F::kNone, 2, nullptr, L::kNone, ""},
    {"empty file", "", 0, F::kLexer, -1, nullptr, L::kEmptyAtEnd, ""},
    {"zero byte first", std::string("\0VQ", 3), 3, F::kLexer, -1, nullptr, L::kEmptyZeroByte, ""},
    {"no digit", "VQ CODEBOOK\n", kTextSize, F::kNoVersion, -1, nullptr, L::kNone, ""},
    {"version 3", "VQ CODEBOOK 3.0\n", kTextSize, F::kUnknownVersion, 3, nullptr, L::kNone, ""},
    {"ends in the integers", kNew + "2\n1\n3\n", kTextSize, F::kLexer, 2, "TotalFreq", L::kMissing,
     ""},
    {"letters after digits", kNew + "2\n1x\n", kTextSize, F::kLexer, 2, "BlockSizeY",
     L::kNotInteger, "1x"},
    {"beyond 32 bits", kNew + "2\n1\n4294967296\n", kTextSize, F::kLexer, 2, "BookSize",
     L::kNotInteger, "4294967296"},
    {"long token is cut", kNew + std::string(45, '7') + "\n", kTextSize, F::kLexer, 2, "BlockSizeX",
     L::kNotInteger, "7777777777777777777777777777777777777777..."},
    {"method missing at end", kNew + kInts, kTextSize, F::kLexer, 2, nullptr, L::kEmptyAtEnd, ""},
    {"old layout, unused field", "VQ TRAINING SET 1.0\n2\n1\n3\n0\n0\nz\n", kTextSize, F::kLexer, 1,
     "6 (unused)", L::kNotInteger, "z"},
    {"old codebook needs its method", "VQ CODEBOOK 0\n2\n1\n3\n0\n0\n0\n0\n255\n", kTextSize,
     F::kLexer, 0, nullptr, L::kEmptyAtEnd, ""},
    {"BlockSizeX 0", kNew + "0\n1\n3\n6\n1\n0\n255\n0\n" + kSep, kTextSize, F::kBlockSizeX, 2,
     nullptr, L::kNone, ""},
    {"BlockSizeY -1", kNew + "2\n-1\n3\n6\n1\n0\n255\n0\n" + kSep, kTextSize, F::kBlockSizeY, 2,
     nullptr, L::kNone, ""},
    {"dimension too large", kNew + "65536\n65536\n3\n6\n1\n0\n255\n0\n" + kSep, kTextSize,
     F::kDimension, 2, nullptr, L::kNone, ""},
    {"BookSize -1", kNew + "2\n1\n-1\n6\n1\n0\n255\n0\n" + kSep, kTextSize, F::kBookSize, 2,
     nullptr, L::kNone, ""},
    {"BytesPerElement 5", kNew + "2\n1\n3\n6\n5\n0\n255\n0\n" + kSep, kTextSize,
     F::kBytesPerElement, 2, nullptr, L::kNone, ""},
    {"not a regular file", kNew + kInts + kSep, -1, F::kNotRegularFile, 2, nullptr, L::kNone, ""},
    {"one record short", kNew + kInts + kSep, 0, F::kBookSizeBeyondFile, 2, nullptr, L::kNone, ""},
};

TEST(CodebookHeaderParser, FindsTheValuesOrTheFirstFault) {
  for (const HeaderCase& c : kCases) {
    MemoryFile memory(c.text);
    int64_t size = c.fileSize == kTextSize ? static_cast<int64_t>(c.text.size()) + 21 : c.fileSize;
    // "one record short": 20 record bytes after the header, where 3 x 7 are needed.
    if (c.fault == F::kBookSizeBeyondFile) size = static_cast<int64_t>(c.text.size()) + 20;
    const CodebookHeader header = ParseCodebookHeader(memory.file, size);
    SCOPED_TRACE(c.label);
    EXPECT_EQ(header.fault, c.fault);
    EXPECT_EQ(header.version, c.version);
    if (c.fault == F::kLexer) {
      EXPECT_EQ(header.item.fault, c.item);
      EXPECT_STREQ(header.field, c.field);
      EXPECT_STREQ(header.item.text, c.token);
    }
    if (c.fault == F::kBookSizeBeyondFile) {
      EXPECT_EQ(header.remaining, 20);
      EXPECT_EQ(header.recordBytes, 7);
    }
  }
}

TEST(CodebookHeaderParser, KeepsTheValuesInFileOrderAndStopsAtTheSeparator) {
  MemoryFile memory(kNew + "2\n1\n3\n6\n1\n-5\n255\n9\n" + "made by hand\n" + kSep + "R");
  const CodebookHeader header = ParseCodebookHeader(memory.file, 1000);
  ASSERT_EQ(header.fault, F::kNone);
  const Codebook& v = header.values;
  EXPECT_STREQ(v.VersionString, "VQ CODEBOOK 2.0");
  EXPECT_EQ(v.BlockSizeX, 2);
  EXPECT_EQ(v.BlockSizeY, 1);
  EXPECT_EQ(v.BookSize, 3);
  EXPECT_EQ(v.TotalFreq, 6);
  EXPECT_EQ(v.BytesPerElement, 1);
  EXPECT_EQ(v.MinValue, -5);
  EXPECT_EQ(v.MaxValue, 255);
  EXPECT_EQ(v.ExtraValue, 9);
  EXPECT_STREQ(v.GenerationMethod, "made by hand");
  EXPECT_EQ(std::getc(memory.file), 'R');  // the first record byte is next
}

TEST(CodebookHeaderParser, OldLayoutTakesItsOwnFieldOrderAndImpliedValues) {
  MemoryFile memory("VQ CODEBOOK 1.0\n4\n2\n5\n7\n0\n0\n0\n1\n--old--\n" + kSep + "R");
  const CodebookHeader header = ParseCodebookHeader(memory.file, 1000);
  ASSERT_EQ(header.fault, F::kNone);
  const Codebook& v = header.values;
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(v.BlockSizeX, 4);
  EXPECT_EQ(v.BlockSizeY, 2);
  EXPECT_EQ(v.BookSize, 5);
  EXPECT_EQ(v.ExtraValue, 7);
  EXPECT_EQ(v.MaxValue, 1);
  EXPECT_EQ(v.TotalFreq, 0);
  EXPECT_EQ(v.BytesPerElement, 1);
  EXPECT_EQ(v.MinValue, 0);
  EXPECT_STREQ(v.GenerationMethod, "--old--");  // always present, hyphens and all
  EXPECT_EQ(std::getc(memory.file), 'R');
}

TEST(HeaderLexer, ParseRoutinesReportInsteadOfStopping) {
  {
    MemoryFile memory("  0x1F \n-");
    const HeaderItem item = ParseHeaderInteger(memory.file);
    EXPECT_EQ(item.fault, L::kNone);
    EXPECT_EQ(item.value, 31);
    EXPECT_EQ(std::getc(memory.file), '-');  // the white space after it is taken
  }
  {
    MemoryFile memory("-7\x01q rest");
    const HeaderItem item = ParseHeaderInteger(memory.file);
    EXPECT_EQ(item.fault, L::kNotInteger);
    EXPECT_EQ(item.value, 0);
    EXPECT_STREQ(item.text, "-7?q");
  }
  {
    MemoryFile memory("---\n");
    char text[kHeaderLineLength + 1] = "x";
    EXPECT_EQ(ParseOptionalHeaderLine(memory.file, text).fault, L::kNone);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(std::getc(memory.file), '-');  // the separator is left for SkipSeparator
  }
  // A text that ends in a carriage return, before a zero byte or at the cut, loses it: written
  // back with its line feed it would read as a CR LF line end and come back shorter.
  for (const std::string& line :
       {std::string("m-\r\r\0tail\n", 10), std::string(78, 'a') + "\rzz\n"}) {
    MemoryFile memory(line + "next");
    char text[kHeaderLineLength + 1];
    EXPECT_EQ(ParseHeaderLine(memory.file, text).fault, L::kNone);
    EXPECT_EQ(std::string(text), line[0] == 'm' ? "m-" : std::string(78, 'a'));
    EXPECT_EQ(std::getc(memory.file), 'n');
  }
}

struct MessageCase {
  const char* text;
  int64_t fileSize;
  const char* message;
};

TEST(CodebookHeaderParserDeathTest, WrapperPrintsTheMessageOfEachFault) {
  const MessageCase cases[] = {
      {"VQ CODEBOOK 9\n", 100, "ERROR: Unknown file version number \\(9\\)\\.\n"},
      {"VQ CODEBOOK 2\n2\n1\n3x\n", 100,
       "ERROR: Header field BookSize in in.cb is not a 32-bit integer: \"3x\"\\.\n"},
      {"VQ CODEBOOK 2\n2\n1\n", 100,
       "ERROR: Header field BookSize is missing in in.cb \\(end of file\\)\\.\n"},
      {"VQ CODEBOOK 2\n2\n1\n3\n6\n0\n0\n255\n0\n---\n", 100,
       "ERROR: Invalid BytesPerElement \\(0\\) in in.cb: must be 1 to 4\\.\n"},
      {"VQ CODEBOOK 2\n2\n1\n3\n6\n1\n0\n255\n0\n---\n", 40,
       "ERROR: BookSize \\(3\\) in in.cb is larger than the file can hold: 4 bytes follow the "
       "header, and each vector takes at least 7\\.\n"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EXIT(
        {
          MemoryFile memory(c.text);
          ReportCodebookHeaderFault(ParseCodebookHeader(memory.file, c.fileSize), "in.cb");
        },
        testing::ExitedWithCode(255), std::string("^") + c.message + "$")
        << c.text;
  }
}

}  // namespace
