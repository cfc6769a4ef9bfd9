// The pieces a run shared among processes rests on: the cut of a training set into contiguous
// shares, the reader of one share by seeking, and the jump of the random generator to a share's
// first draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cbfile.h"
#include "memctrl.h"
#include "random.h"
#include "randomjump.h"
#include "solution_fixture.h"
#include "testutil.h"

namespace {

TEST(ShareOfRecords, SharesCoverTheRecordsInOrderAndDifferByAtMostOne) {
  struct Case {
    int64_t total;
    int32_t parts;
  };
  // 3 in 4 and 0 in 2 force empty shares. 1000000007 is 7 * 142857143 + 6, so six shares hold one
  // record more than the seventh, and a product of total and part no longer fits 32 bits.
  for (const Case c :
       {Case{10, 1}, Case{10, 3}, Case{10, 4}, Case{3, 4}, Case{0, 2}, Case{1000000007, 7}}) {
    int64_t next = 0;
    int64_t smallest = c.total;
    int64_t largest = 0;
    for (int32_t part = 0; part < c.parts; ++part) {
      const RecordShare share = ShareOfRecords(c.total, c.parts, part);
      EXPECT_EQ(share.First, next) << c.total << " in " << c.parts << ", part " << part;
      EXPECT_EQ(share.Total, c.total);
      next += share.Count;
      smallest = std::min(smallest, share.Count);
      largest = std::max(largest, share.Count);
    }
    // With each First equal to the sum of the counts before it, this end check rules out gaps,
    // overlaps and a lost tail.
    EXPECT_EQ(next, c.total);
    EXPECT_LE(largest - smallest, 1);
  }
}

// Holds one set file and, in whole_, what ReadCodebook makes of it; shares are compared with that
// and not with the entries written.
class ShareReadTest : public ::testing::Test {
 protected:
  // Writes a set of `count` vectors (element k of vector i is (i * 7 + k) % 250, frequency i % 3
  // + 1) with `bytes` bytes per element, and reads the whole of it back.
  void WriteSet(int32_t count, int32_t bytes) {
    std::vector<SetEntry> entries;
    for (int32_t i = 0; i < count; ++i) {
      entries.push_back({{(i * 7) % 250, (i * 7 + 1) % 250, (i * 7 + 2) % 250}, i % 3 + 1});
    }
    SetShape shape;
    shape.bytes = bytes;
    shape.maxValue = bytes == 1 ? 255 : 65535;
    Codebook set{};
    BuildSet(set, entries, shape);
    WriteCodebook(path_.c_str(), set, 1);
    FreeCodebook(set);
    // whole_ is overwritten here, so a test that calls WriteSet again must free it first.
    ReadCodebook(path_.c_str(), whole_);
  }
  void TearDown() override { FreeCodebook(whole_); }
  testutil::TempDir dir_;
  std::string path_ = dir_.File("share.ts");
  Codebook whole_{};
};

TEST_F(ShareReadTest, EachShareHoldsItsRecordsOfTheWholeFile) {
  for (const int32_t bytes : {1, 2, 4}) {
    WriteSet(11, bytes);
    // 12 parts for 11 records leave one share empty, which must still read as a piece with
    // BookSize 0.
    for (const int32_t parts : {1, 2, 3, 4, 12}) {
      int64_t totalFreq = 0;
      for (int32_t part = 0; part < parts; ++part) {
        const RecordShare share = ShareOfRecords(whole_.BookSize, parts, part);
        Codebook piece{};
        int32_t headerTotal = 0;
        ReadCodebookShare(path_.c_str(), share, piece, headerTotal);
        ASSERT_EQ(piece.BookSize, share.Count);
        // The header total is that of the whole file, 21 for these 11 records (frequencies 1, 2, 3
        // repeating), while piece.TotalFreq counts only the share; the sum over the parts must
        // come back to 21.
        EXPECT_EQ(headerTotal, whole_.TotalFreq);
        EXPECT_EQ(piece.BytesPerElement, bytes);
        for (int32_t i = 0; i < piece.BookSize; ++i) {
          const BookNode& expected = whole_.Book[share.First + i];
          const BookNode& got = piece.Book[i];
          EXPECT_EQ(std::vector<int32_t>(got.Vector, got.Vector + 3),
                    std::vector<int32_t>(expected.Vector, expected.Vector + 3))
              << "record " << share.First + i << " of " << parts << " shares";
          EXPECT_EQ(got.Freq, expected.Freq);
          EXPECT_EQ(got.VectorMean, expected.VectorMean);
        }
        totalFreq += piece.TotalFreq;
        FreeCodebook(piece);
      }
      EXPECT_EQ(totalFreq, whole_.TotalFreq);
    }
    // TearDown frees whole_ once more after the last round, so this relies on FreeCodebook
    // accepting a codebook it has already released.
    FreeCodebook(whole_);
  }
}

using ShareReadDeathTest = ShareReadTest;

TEST_F(ShareReadDeathTest, RecordsOfSeveralSizesAndSharesOutsideTheFileAreRefused) {
  WriteSet(5, 1);
  Codebook named{};
  CreateNewCodebook(named, whole_.BookSize, whole_);
  CopyCodebook(whole_, named);
  // One name makes record 2 differ in size from the others, so the start of a share can't be
  // computed as a multiple of one record size.
  ChangeVectorName(&named.Book[2], "two");
  const std::string namedPath = dir_.File("share-named.ts");
  WriteCodebook(namedPath.c_str(), named, 1);
  FreeCodebook(named);
  Codebook piece{};
  int32_t headerTotal = 0;
  EXPECT_EXIT(ReadCodebookShare(namedPath.c_str(), ShareOfRecords(5, 2, 1), piece, headerTotal),
              ::testing::ExitedWithCode(255), "are not all of one size");
  // Records 3, 4 and 5 are asked for, but the last of the 5 records has index 4.
  EXPECT_EXIT(ReadCodebookShare(path_.c_str(), RecordShare{3, 3, 5}, piece, headerTotal),
              ::testing::ExitedWithCode(255),
              "Share of records 3 to 5 is outside .*share.ts, which holds 5");
  // Records 0 and 1 exist; it is the total of 6 against the file's 5 that must be refused.
  EXPECT_EXIT(ReadCodebookShare(path_.c_str(), RecordShare{0, 2, 6}, piece, headerTotal),
              ::testing::ExitedWithCode(255), "outside");
}

TEST(JumpRandom, LeavesTheStateThatAsManyStepsLeave) {
  // Zero steps must leave the seeds alone. The plain loop of CombTaus calls is the reference, so
  // both runs start from the same seeds.
  for (const uint64_t steps : {0ull, 1ull, 2ull, 31ull, 1000ull, 123457ull}) {
    setrangen2(987654321, 12345678);
    for (uint64_t s = 0; s < steps; ++s) CombTaus();
    int32_t a = 0;
    int32_t b = 0;
    getseeds2(&a, &b);
    setrangen2(987654321, 12345678);
    JumpRandom(steps);
    int32_t c = 0;
    int32_t d = 0;
    getseeds2(&c, &d);
    EXPECT_EQ(a, c) << steps;
    EXPECT_EQ(b, d) << steps;
  }
  // Jumps compose: 5000 then 7000 is 12000.
  setrangen2(1, 2);
  JumpRandom(5000);
  JumpRandom(7000);
  const int32_t afterTwo = CombTaus();
  setrangen2(1, 2);
  JumpRandom(12000);
  EXPECT_EQ(CombTaus(), afterTwo);
}

}  // namespace
