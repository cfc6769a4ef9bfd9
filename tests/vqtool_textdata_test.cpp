/*
 * Runs the readers of integer and real text vectors on strings held in memory and compares the
 * rows they give with expected ones. Two helpers open the string as a stream, let the reader fill
 * a table, copy its rows out with the frequency appended, and free the table before they return,
 * so the tests only see plain vectors. Malformed text makes the reader print an error and end the
 * process with status 255, which is why those cases are death tests. A real vector line is also
 * written out and read back.
 */
#include "textdata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memctrl.h"

namespace {

// Reads the text as if it were a file named "data.txt"; returns rows with the frequency last.
std::vector<std::vector<int32_t>> Parse(const std::string& text, int freqColumn = 0,
                                        bool merge = false, int32_t* dimension = nullptr) {
  // The cast is harmless because mode "r" does not write to the buffer. The size is passed
  // explicitly, so a zero byte inside the text reaches the reader instead of ending the stream.
  FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  VectorTable table;
  InitRows(table);
  ReadVectorText(stream, "data.txt", TextReadOptions{freqColumn}, table);
  std::fclose(stream);
  if (merge) MergeIdenticalVectors(table);
  std::vector<std::vector<int32_t>> rows;
  for (int32_t i = 0; i < table.Count; i++) {
    // Values holds the rows one after another: with dimension 3, row 1 takes the values 3 to 5.
    std::vector<int32_t> row(table.Values + i * table.Dimension,
                             table.Values + (i + 1) * table.Dimension);
    row.push_back(table.Freq[i]);
    rows.push_back(row);
  }
  // Copied out before FreeRows gives the table up.
  if (dimension != nullptr) *dimension = table.Dimension;
  FreeRows(table);
  return rows;
}

using Rows = std::vector<std::vector<int32_t>>;

TEST(VectorText, SeparatorsCommentsHeaderAndLineEndings) {
  // One sample of each accepted form: a comment line, a line of column names and a blank line that
  // yield no row, mixed separators with a trailing comment and CRLF, tabs with a plus sign, and
  // both ends of the 32-bit range.
  const std::string text =
      "# clustering data\n"
      "x, y ;z\n"
      "\n"
      "1 2 3\n"
      "4,5;6   # trailing comment\r\n"
      "  -7\t8 ,\t+9\n"
      "2147483647 -2147483648 0\n";
  int32_t dimension = 0;
  EXPECT_EQ(Parse(text, 0, false, &dimension),
            (Rows{{1, 2, 3, 1}, {4, 5, 6, 1}, {-7, 8, 9, 1}, {2147483647, -2147483648, 0, 1}}));
  EXPECT_EQ(dimension, 3);
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(VectorText, FrequencyColumnAndMergeKeepFirstOccurrenceOrder) {
  // The last column is the frequency; merging adds the frequencies of identical vectors.
  EXPECT_EQ(Parse("5 5 2\n1 1 1\n5 5 3\n1 2 0\n1 1 4\n", 1, true),
            (Rows{{5, 5, 5}, {1, 1, 5}, {1, 2, 0}}));
  // Without a frequency column every line counts once.
  EXPECT_EQ(Parse("3\n-1\n3\n3\n-1\n", 0, true), (Rows{{3, 3}, {-1, 2}}));
  // Without merging, the second 3 stays a row of its own with frequency 1.
  EXPECT_EQ(Parse("3\n-1\n3\n", 0, false), (Rows{{3, 1}, {-1, 1}, {3, 1}}));
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

TEST(VectorText, ManyVectorsGrowTheTable) {
  std::string text;
  // The first value differs on each line, so merging this text alone removes nothing.
  for (int i = 0; i < 5000; i++) text += std::to_string(i) + " " + std::to_string(i % 7) + "\n";
  const Rows rows = Parse(text, 0, false);
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows[4999], (std::vector<int32_t>{4999, 4999 % 7, 1}));
  // The line for i = 1 is also "1 1", so the vector occurs three times in 5002 lines. Merging
  // leaves 5000 rows, and the copy put in front makes it row 0.
  const Rows merged = Parse("1 1\n" + text + "1 1\n", 0, true);
  ASSERT_EQ(merged.size(), 5000u);
  EXPECT_EQ(merged[0], (std::vector<int32_t>{1, 1, 3}));
}

TEST(VectorText, BytesPerElementFollowsTheWidestValue) {
  // The cases sit on both sides of each width's limit, such as 255 and 256. A negative minimum
  // takes all 4 bytes, however small the values are. The lowest int32 is written as -2147483647 -
  // 1 because 2147483648 does not fit an int literal.
  struct Case {
    int32_t min, max, bytes;
  } cases[] = {{0, 0, 1},        {0, 255, 1},
               {0, 256, 2},      {0, 65535, 2},
               {0, 65536, 3},    {0, 16777215, 3},
               {0, 16777216, 4}, {0, 2147483647, 4},
               {-1, 0, 4},       {-2147483647 - 1, 5, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(BytesPerElementForRange(c.min, c.max), c.bytes) << c.min << ".." << c.max;
  }
}

TEST(VectorTextDeathTest, MalformedTextNamesTheLine) {
  struct Case {
    std::string text;
    int freqColumn;
    const char* message;
  } cases[] = {
      {"1 2\n3 4\n5 6 7\n", 0, "data.txt, line 3: 3 values where the first vector line has 2"},
      {"1 2\n\n# c\n3\n", 0, "data.txt, line 4: 1 values where"},
      {"1 2\n3 4.5\n", 0, "data.txt, line 2: \"4.5\" is not an integer"},
      {"a b\n1 x\n", 0, "data.txt, line 2: \"x\" is not an integer"},
      {"1 2\n3 1e3\n", 0, "line 2: \"1e3\" is not an integer"},
      {"1,,2\n", 0, "line 1: empty field"},
      {"1,2,\n", 0, "line 1: empty field"},
      {"1 2\n2147483648 0\n", 0, "line 2: \"2147483648\" is outside the 32-bit integer range"},
      {"1 -2147483649\n", 0, "line 1: \"-2147483649\" is outside"},
      {"1 2 -1\n", 1, "line 1: negative frequency -1"},
      {"7\n", 1, "line 1: a vector and its frequency need at least 2 values"},
      {"# only a comment\nx y\n", 0, "data.txt holds no vectors"},
      {"", 0, "data.txt holds no vectors"},
      {std::string("1 2\n3 4\0 5\n", 11), 0, "line 2: a zero byte: this is not a text file"},
  };
  for (const Case& c : cases) {
    // EXPECT_EXIT runs the parse in a child process, so the exit does not end the loop. The
    // message is used as a regular expression, in which a dot matches any character.
    EXPECT_EXIT(Parse(c.text, c.freqColumn), testing::ExitedWithCode(255),
                std::string("ERROR: .*") + c.message)
        << c.text;
  }
}

// Reads the text as reals; returns rows with the frequency last.
std::vector<std::vector<double>> ParseReals(const std::string& text, int freqColumn = 0) {
  FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  RealTable table;
  InitRows(table);
  ReadRealVectorText(stream, "data.txt", TextReadOptions{freqColumn}, table);
  std::fclose(stream);
  std::vector<std::vector<double>> rows;
  for (int32_t i = 0; i < table.Count; i++) {
    std::vector<double> row(table.Values + i * table.Dimension,
                            table.Values + (i + 1) * table.Dimension);
    row.push_back(table.Freq[i]);
    rows.push_back(row);
  }
  FreeRows(table);
  return rows;
}

TEST(RealVectorText, NumbersOfEveryFormAndTheHeaderLineOfNames) {
  // "1e3" and "-0.5" are numbers here, so a first line of them is data; "x;y" is a header.
  EXPECT_EQ(ParseReals("x;y\n1e3; -0.5\n7 0x1p-2 # hexadecimal\n"),
            (std::vector<std::vector<double>>{{1000.0, -0.5, 1}, {7.0, 0.25, 1}}));
  EXPECT_EQ(ParseReals("1.5 2.5\n"), (std::vector<std::vector<double>>{{1.5, 2.5, 1}}));
  // With the frequency column on, 3 is taken as the count and only 0.25 remains as the vector.
  EXPECT_EQ(ParseReals("0.25,3\n", 1), (std::vector<std::vector<double>>{{0.25, 3}}));
  // a line written by the writer reads back as the same doubles
  const double values[] = {0.1, -1e-300, 123456789.125};
  char* text = nullptr;
  std::size_t length = 0;
  // open_memstream allocates the buffer itself and sets text and length on a flush or close. The
  // stream must therefore be closed before text is read, and the test has to free the buffer.
  FILE* out = open_memstream(&text, &length);
  WriteRealVectorLine(out, values, 3, nullptr, ',');
  std::fclose(out);
  EXPECT_EQ(std::string(text), "0.1,-1e-300,123456789.125\n");
  EXPECT_EQ(ParseReals(text), (std::vector<std::vector<double>>{{0.1, -1e-300, 123456789.125, 1}}));
  std::free(text);
}

TEST(RealVectorTextDeathTest, MalformedTextNamesTheLine) {
  // The nan on the first line is reported rather than taken for a column name. 1e999 is too large
  // for a double, so it counts as not finite.
  struct Case {
    std::string text;
    int freqColumn;
    const char* message;
  } cases[] = {
      {"1.5 nan\n", 0, "line 1: \"nan\" is not a finite number"},
      {"1.5 2\n1e999 0\n", 0, "line 2: \"1e999\" is not a finite number"},
      {"1.5 2\n3 4x\n", 0, "line 2: \"4x\" is not a number"},
      {"1.5 2.5\n", 1, "line 1: \"2.5\" is not a frequency"},
      {"1.5 2\n3\n", 0, "line 2: 1 values where the first vector line has 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(ParseReals(c.text, c.freqColumn), testing::ExitedWithCode(255),
                std::string("ERROR: .*") + c.message)
        << c.text;
  }
}

TEST(VectorTextDeathTest, MergedFrequencyBeyond32Bits) {
  // Either frequency fits 32 bits, but their sum, 4000000000, exceeds 2147483647. The message
  // shows the full sum, not a wrapped one.
  EXPECT_EXIT(Parse("1 2000000000\n1 2000000000\n", 1, true), testing::ExitedWithCode(255),
              "ERROR: a merged vector occurs 4000000000 times");
}

}  // namespace
