/*
 * Checks that partitionings are written to text files and read back intact, and that bad files and
 * refused writes stop the process. Helpers build a small vector set and assign its vectors to
 * partitions; the tests then compare file bytes, or the map, sums and chains after reading. In
 * memory partitions count from 0 with -1 for none, while the file counts from 1 with 0 for none.
 * Reading needs the matching set, whose vector count must equal the one in the file. Death tests
 * do the work in a child process, and the parent then inspects the folder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cb.h"
#include "memctrl.h"
#include "memory_check.h"
#include "partition_check.h"
#include "solution_fixture.h"
#include "testutil.h"

namespace {

using testutil::ListFolder;
using testutil::ReadFileBytes;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kSeparatorLine = "-------------------------------------\n";

using Vector = SetEntry;

void MakeSet(Codebook& set, const std::vector<Vector>& vectors, const char* method = "") {
  SetShape shape;
  shape.generationMethod = method;
  BuildSet(set, vectors, shape);
}

// A partitioning of the set with the given 0-based partition of every vector (-1: none), the
// vectors put in from the first on.
void MakeMappedPartitioning(Partitioning& p, const Codebook& set, int32_t count,
                            const std::vector<int32_t>& map) {
  CreateNewPartitioning(p, set, count);
  // Every vector goes through ChangePartition instead of a direct write to p.Map, so that the
  // chains, counts and sums follow the map.
  for (std::size_t v = 0; v < map.size(); ++v) {
    ChangePartition(set, p, map[v], static_cast<int32_t>(v));
  }
}

// First gives the head of a partition's linked list and Next the following vector, with -1 as the
// end, so the order of the links shows in the result.
std::vector<int32_t> Chain(const Partitioning& p, int32_t partition) {
  std::vector<int32_t> members;
  for (int32_t v = p.First[partition]; v != -1; v = p.Next[v]) members.push_back(v);
  return members;
}

class PartitioningFile : public testutil::MemoryCheckedTest {
 protected:
  TempDir dir_;
};

TEST_F(PartitioningFile, ExampleFileIsExact) {
  Codebook set;
  MakeSet(set, {{{1}, 1}, {{2}, 1}, {{3}, 1, "x"}, {{4}, 1, ""}});
  Partitioning p;
  MakeMappedPartitioning(p, set, 2, {0, 1, 1, 0});
  // The header holds the version, 2 partitions and 4 vectors, then the separator; after it comes
  // one line per vector, its name following the number after a space.
  const std::string header = "VQ PARTITIONING 2.0\n2\n4\n" + kSeparatorLine;
  const int32_t swapped[] = {1, 0};
  const struct {
    const int32_t* renumber;
    std::string lines;
    std::string linesWithoutVector1;  // a vector in no partition is written as 0
  } cases[] = {
      {nullptr, "1\n2\n2 x\n1\n", "1\n0\n2 x\n1\n"},
      {swapped, "2\n1\n1 x\n2\n", "2\n0\n1 x\n2\n"},  // renumber[partition] + 1 is written
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File("example.pa");
    // Overwriting must be allowed, because each pass after the first finds example.pa already
    // there.
    WritePartitioning(path.c_str(), p, set, 1, c.renumber);
    EXPECT_EQ(ReadFileBytes(path), header + c.lines);
  }
  // Vector 1 now has partition -1, which must not be used as an index into renumber: its line is 0
  // in both cases, while the other lines stay as they were.
  ChangePartition(set, p, -1, 1);
  for (const auto& c : cases) {
    const std::string path = dir_.File("example.pa");
    WritePartitioning(path.c_str(), p, set, 1, c.renumber);
    EXPECT_EQ(ReadFileBytes(path), header + c.linesWithoutVector1);
  }
  // A single entry shows that the writer leaves no helper file beside the result.
  EXPECT_EQ(ListFolder(dir_.path()), std::vector<std::string>{"example.pa"});
  FreePartitioning(p);
  FreeCodebook(set);
}

TEST_F(PartitioningFile, WrittenFileReadsBackWithTheSamePartitions) {
  const std::string method(79, 'G');
  Codebook set;
  MakeSet(set,
          {{{1, 2}, 1, "first"},
           {{3, 4}, 2},
           {{2147483647, -5}, 2147483000},
           {{0, 0}, 3, ""},
           {{9, 9}, 1, "a b"},
           {{7, 1}, 5},
           {{2, 2}, 1}},
          method.c_str());
  Partitioning written;
  MakeMappedPartitioning(written, set, 4, {2, 0, 2, 3, 0, 2, 0});
  // After both moves the map is {2, 2, 2, 3, 1, 2, 0}. The file keeps only these numbers, not the
  // order of the moves, so the reader has to build the chains anew.
  ChangePartition(set, written, 1, 4);  // in a changed order
  ChangePartition(set, written, 2, 1);
  const std::string path = dir_.File("round.pa");
  WritePartitioning(path.c_str(), written, set, 0);

  Partitioning back;
  ReadPartitioning(path.c_str(), back, set);
  EXPECT_TRUE(PartitioningIsConsistent(set, back));
  EXPECT_STREQ(back.VersionString, "VQ PARTITIONING 2.0");
  EXPECT_EQ(std::string(back.GenerationMethod), method);
  EXPECT_EQ(back.PartitionCount, 4);
  EXPECT_EQ(std::vector<int32_t>(back.Map, back.Map + 7),
            std::vector<int32_t>(written.Map, written.Map + 7));
  // Counts and sums are not in the file; the reader works them out from the set, and they must
  // equal those kept up to date by the moves.
  for (int32_t q = 0; q < 4; ++q) {
    EXPECT_EQ(back.VectorCount[q], written.VectorCount[q]);
    EXPECT_EQ(back.PartitionSums[q].Freq, written.PartitionSums[q].Freq);
    EXPECT_EQ(back.PartitionSums[q].Sum[0], written.PartitionSums[q].Sum[0]);
    EXPECT_EQ(back.PartitionSums[q].Sum[1], written.PartitionSums[q].Sum[1]);
  }
  // Each chain lists its members in decreasing index order.
  EXPECT_EQ(Chain(back, 0), (std::vector<int32_t>{6}));
  EXPECT_EQ(Chain(back, 1), (std::vector<int32_t>{4}));
  EXPECT_EQ(Chain(back, 2), (std::vector<int32_t>{5, 2, 1, 0}));
  EXPECT_EQ(Chain(back, 3), (std::vector<int32_t>{3}));
  FreePartitioning(back);
  FreePartitioning(written);
  FreeCodebook(set);
}

TEST_F(PartitioningFile, ReaderSkipsBlankLinesAndTextAfterTheNumber) {
  Codebook set;
  MakeSet(set, {{{1}, 1}, {{2}, 1}, {{3}, 1}, {{4}, 1}});
  const std::string path = dir_.File("loose.pa");
  // The first line may be any text. After the "-" separator the four vectors read 2, 0x3, 1 and
  // 02, giving partitions 1, 2, 0 and 1. Hexadecimal is accepted, "1 1 1" counts for one vector
  // only, and the last line needs no line end.
  WriteFileBytes(path, "anything at all\n3\n4\nmethod\n-\n\n2 a name\n\n  0x3\n1 1 1\n02");
  Partitioning p;
  ReadPartitioning(path.c_str(), p, set);
  EXPECT_EQ(std::vector<int32_t>(p.Map, p.Map + 4), (std::vector<int32_t>{1, 2, 0, 1}));
  EXPECT_STREQ(p.GenerationMethod, "method");
  EXPECT_TRUE(PartitioningIsConsistent(set, p));
  FreePartitioning(p);
  FreeCodebook(set);
}

// ---- Refused files and partitionings ---------------------------------------------------------

void ReadThenWrite(const std::string& in, const std::string& out) {
  Codebook set;
  MakeSet(set, {{{1}, 1}, {{2}, 1}, {{3}, 1, "x"}, {{4}, 1}});
  Partitioning p;
  ReadPartitioning(in.c_str(), p, set);
  WritePartitioning(out.c_str(), p, set, 1);
  // A file that is wrongly accepted ends here with code 0, which the death test reports as a
  // failure because it expects 255.
  std::exit(0);
}

TEST(PartitioningFileDeathTest, MalformedFilesStopWithTheirMessage) {
  const std::string head = "VQ PARTITIONING 2.0\n";
  // The zero-byte case passes its length of 17, since the string would otherwise end at that first
  // byte. A line of 0 is what the writer puts for a vector in no partition, yet the reader refuses
  // it, so such a file cannot be read back. A number too large for 32 bits is reported as
  // 2147483647.
  const struct {
    const char* label;
    std::string bytes;
    std::string message;  // regular expression
  } cases[] = {
      {"empty file", "", "ERROR: empty header \\(NULL\\)\n"},
      {"zero byte first", std::string("\0x\n2\n4\n-\n1\n1\n1\n1\n", 17),
       "ERROR: empty header \\(0x00\\)\n"},
      {"no partitions", head + "0\n4\n-\n1\n1\n1\n1\n",
       "ERROR: Invalid PartitionCount \\(0\\) in .*in\\.pa: must be at least 1"},
      {"negative count", head + "-3\n4\n-\n1\n1\n1\n1\n", "ERROR: Invalid PartitionCount \\(-3\\)"},
      {"more partitions than vectors", head + "2000000000\n4\n-\n1\n1\n1\n1\n",
       "ERROR: PartitionCount \\(2000000000\\) in .* exceeds the number of training vectors "
       "\\(4\\)"},
      {"another training set", head + "2\n5\n-\n1\n1\n1\n1\n1\n",
       "ERROR: Partitioning is not for this training set \\(5 != 4\\)\\.\n"},
      {"count is no number", head + "two\n4\n-\n1\n1\n1\n1\n",
       "ERROR: Header field PartitionCount in .* is not a 32-bit integer: \"two\""},
      {"header ends", head + "2\n", "ERROR: Header field TrainingSetSize is missing"},
      {"ends before the method line", head + "2\n4\n", "ERROR: empty header \\(NULL\\)"},
      {"too few lines", head + "2\n4\n-\n1\n2\n1\n", "ERROR reading partitioning\\.\n"},
      {"text for a number", head + "2\n4\n-\n1\nx 2\n1\n1\n", "ERROR reading partitioning\\.\n"},
      {"number beyond the count", head + "2\n4\n-\n1\n2\n3\n1\n",
       "ERROR: Invalid partition index \\(3\\) found\\.\n"},
      {"vector in no partition", head + "2\n4\n-\n1\n0 x\n1\n1\n",
       "ERROR: Invalid partition index \\(0\\) found\\.\n"},
      {"huge number", head + "2\n4\n-\n1\n99999999999\n1\n1\n",
       "ERROR: Invalid partition index \\(2147483647\\) found\\.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string in = dir.File("in.pa");
    WriteFileBytes(in, c.bytes);
    EXPECT_EXIT(ReadThenWrite(in, dir.File("out.pa")), testing::ExitedWithCode(255), c.message);
    // No out.pa may appear, which shows that the process stopped while reading, before the write.
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"in.pa"});
  }
}

void WriteForOtherSet(const std::string& path, int overwrite, bool sameSet) {
  Codebook four;
  MakeSet(four, {{{1}, 1}, {{2}, 1}, {{3}, 1}, {{4}, 1}});
  Codebook five;
  MakeSet(five, {{{1}, 1}, {{2}, 1}, {{3}, 1}, {{4}, 1}, {{5}, 1}});
  Partitioning p;
  MakeMappedPartitioning(p, four, 2, {0, 1, 0, 1});
  WritePartitioning(path.c_str(), p, sameSet ? four : five, overwrite);
  std::exit(0);
}

TEST(PartitioningFileDeathTest, RefusedWritesLeaveTheOldFile) {
  // Each case leaves one reason to refuse: the wrong set comes with overwriting allowed, and the
  // forbidden overwrite comes with the right set.
  const struct {
    const char* label;
    int overwrite;
    bool sameSet;
    std::string message;
  } cases[] = {
      {"another training set", 1, false,
       "ERROR: Partitioning is not for this training set \\(4 != 5\\)\\.\n"},
      {"exists, no overwrite", 0, true, "ERROR: File already exists: .*out\\.pa\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string out = dir.File("out.pa");
    WriteFileBytes(out, "old contents");
    EXPECT_EXIT(WriteForOtherSet(out, c.overwrite, c.sameSet), testing::ExitedWithCode(255),
                c.message);
    // Opening a file for writing would empty it, so both checks have to come before the old file
    // is touched.
    EXPECT_EQ(ReadFileBytes(out), "old contents");
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.pa"});
  }
}

}  // namespace
