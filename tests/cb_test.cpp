/*
 * Checks the functions that build, copy, grow, join, sort and print codebook records, together
 * with the rounding and text helpers beneath them. A typical record test fills a set through
 * MakeSet, calls the function under test, compares header fields and slots with literal values,
 * and releases each record with FreeCodebook, since the fixture accounts for memory. Allocation
 * counters and pointer comparisons show whether data was copied or shared, which values alone
 * would not reveal. Calls that end the program come last and run in child processes.
 */
#include "cb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "memctrl.h"
#include "memory_check.h"
#include "solution_fixture.h"
#include "sortcb.h"

namespace {

using Entry = SetEntry;

// A training set of the given entries (all of one dimension, width x 1 unless height is given),
// with TotalFreq kept current.
void MakeSet(Codebook& set, const std::vector<Entry>& entries, int32_t width, int32_t height = 1) {
  // The header values matter to later tests: the header copy expects 2 bytes per element, maximum
  // 1000 and extra value 7 back, and the self-append test expects this text followed by "++".
  // Several tests store elements outside 0 to 1000, so the range here does not describe the data.
  BuildSet(set, entries, {width, height, 2, 0, 1000, 7, "made by test"});
}

// Copying into a std::vector makes comparisons go by value instead of by pointer. The pointer
// carries no length, so the dimension must not exceed the number of elements in the slot.
std::vector<int32_t> Elements(const BookNode& node, int32_t dimension) {
  return std::vector<int32_t>(node.Vector, node.Vector + dimension);
}

std::string NameOf(const BookNode& node) {
  return node.Name ? node.Name : "<null>";
}

// Every test must give back all the memory it took.
using CodebookTest = testutil::MemoryCheckedTest;

TEST(RoundedMean, RoundsHalfUpForEverySign) {
  struct Case {
    int64_t sum, count;
    int32_t expected;
  } cases[] = {
      {3, 2, 2},  {5, 2, 3},   {7, 4, 2},   {17, 4, 4},  {6, 2, 3},    {0, 5, 0},
      {-1, 2, 0}, {-3, 2, -1}, {-5, 2, -2}, {-7, 2, -3}, {-4, 2, -2},  {-2, 1, -2},
      {1, 3, 0},  {2, 3, 1},   {-2, 3, -1}, {-1, 3, 0},  {-12, 5, -2}, {-6, 5, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundedMean(c.sum, c.count), c.expected) << c.sum << " / " << c.count;
  }
}

TEST(RoundedMean, IsExactWhereADoubleQuotientIsNot) {
  // Sums near 2^61 and 2^62 with the largest total frequency (the first fits the 64-bit path,
  // the second needs 128 bits): the remainder just below and just above one half of the count
  // decides the result, which a double quotient cannot resolve.
  const int64_t count = 2147483647;
  // For q = 1000000000 neighbouring doubles lie about 1.2e-7 apart, while the quotients below miss
  // the half by only about 2.3e-10. The count is odd, so no exact half arises and the negative
  // results mirror the positive ones.
  for (const int64_t q : {int64_t{1000000000}, int64_t{2000000000}}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(RoundedMean(q * count + (count - 1) / 2, count), q);
    EXPECT_EQ(RoundedMean(q * count + (count + 1) / 2, count), q + 1);
    EXPECT_EQ(RoundedMean(-(q * count + (count - 1) / 2), count), -q);
    EXPECT_EQ(RoundedMean(-(q * count + (count + 1) / 2), count), -q - 1);
    EXPECT_EQ(RoundedMean(-(q * count), count), -q);
  }
}

TEST(Texts, VersionStringsOfTheThreeKinds) {
  char text[kTextFieldSize] = "old";
  SetVerString(text, TSFILE);
  EXPECT_STREQ(text, "VQ TRAINING SET 2.0");
  // This text is shorter than the one already in the field, so the comparison also shows that a
  // terminator is written behind it.
  SetVerString(text, CBFILE);
  EXPECT_STREQ(text, "VQ CODEBOOK 2.0");
  SetVerString(text, PAFILE);
  EXPECT_STREQ(text, "VQ PARTITIONING 2.0");
}

TEST(Texts, AddStringAppendsAndCutsToTheField) {
  char text[kTextFieldSize] = "leftover";
  // AddString appends to whatever the field holds, so a field has to be cleared before a new text
  // is composed in it.
  ClearString(text);
  EXPECT_STREQ(text, "");
  AddString(text, "Random", kTextFieldSize);
  AddString(text, "+LS ", kTextFieldSize);
  EXPECT_STREQ(text, "Random+LS ");

  // A piece of exactly the limit is accepted and cut to 79 characters.
  ClearString(text);
  const std::string eighty(80, 'a');
  // The limit is tested against the piece alone, not against the joined length: 80 characters pass
  // and lose the last one to the terminator, while 81 end the program in the death test below.
  AddString(text, eighty.c_str(), kTextFieldSize);
  EXPECT_EQ(std::string(text), std::string(79, 'a'));

  // 70 + 20 characters keep the first 79 of the concatenation.
  const std::string seventy(70, 'x');
  const std::string twenty = "0123456789abcdefghij";
  ClearString(text);
  AddString(text, seventy.c_str(), kTextFieldSize);
  AddString(text, twenty.c_str(), kTextFieldSize);
  // After 70 characters only 9 more fit, so "012345678" survives and the rest is dropped without
  // an error.
  EXPECT_EQ(std::string(text), (seventy + twenty).substr(0, 79));

  // Appending a text to itself.
  std::strcpy(text, "ab");
  // Source and destination overlap here. A loop that copies until it meets the terminator would
  // overwrite that terminator at index 2 with 'a' and never find the end, so the length must be
  // settled before writing.
  AddString(text, text, kTextFieldSize);
  EXPECT_STREQ(text, "abab");
}

// The first differing element decides, and the result is exactly -1, 0 or 1. Elements must be
// compared rather than subtracted: INT32_MIN - INT32_MAX does not fit in 32 bits.
TEST(Vectors, CompareVectorsIsSignedLexicographic) {
  struct Case {
    std::vector<int32_t> a, b;
    int expected;
  } cases[] = {
      {{}, {}, 0},
      {{1, 5}, {2, 0}, -1},
      {{2, 0}, {1, 5}, 1},
      {{-1}, {0}, -1},
      {{3, 4}, {3, 4}, 0},
      {{3, 4}, {3, 5}, -1},
      {{INT32_MIN}, {INT32_MAX}, -1},
  };
  for (const Case& c : cases) {
    // Both vectors of a case need the same length, as only the first one's size is passed. With
    // dimension 0 neither pointer may be read, because data() of an empty vector can be null.
    EXPECT_EQ(CompareVectors(c.a.data(), c.b.data(), static_cast<int32_t>(c.a.size())), c.expected);
  }
}

TEST_F(CodebookTest, VectorMeansFollowTheRoundingRule) {
  struct Case {
    std::vector<int32_t> elements;
    int32_t mean;
  } cases[] = {{{1, 2}, 2},    {{1, 1, 2}, 1},     {{0, 0, 1, 1}, 1},
               {{-1, -2}, -1}, {{-1, -3, -3}, -2}, {{-2, -3}, -2}};
  for (const Case& c : cases) {
    Codebook set;
    const int32_t dimension = static_cast<int32_t>(c.elements.size());
    MakeSet(set, {{c.elements, 1}}, dimension);
    // MakeSet already fills in the mean, so a wrong value is planted to prove that
    // CalculateVectorMeans writes it.
    set.Book[0].VectorMean = 99;
    CalculateVectorMeans(set);
    EXPECT_EQ(set.Book[0].VectorMean, c.mean);
    FreeCodebook(set);
  }
}

TEST_F(CodebookTest, NewRecordsTakeTheirHeaderAndStartWithClearedSlots) {
  Codebook set;
  // The arguments after the record are entry count, block width, block height, bytes per element,
  // minimum, maximum, extra value and generation text. The two 3s are therefore different things:
  // entries first, height second.
  CreateNewTrainingSet(set, 3, 2, 3, 1, -5, 250, 42, "from a camera");
  EXPECT_STREQ(set.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_EQ(set.BlockSizeX, 2);
  EXPECT_EQ(set.BlockSizeY, 3);
  EXPECT_EQ(set.BookSize, 3);
  EXPECT_EQ(set.AllocatedSize, 3);
  EXPECT_EQ(set.TotalFreq, 0);
  EXPECT_EQ(set.BytesPerElement, 1);
  EXPECT_EQ(set.MinValue, -5);
  EXPECT_EQ(set.MaxValue, 250);
  EXPECT_EQ(set.ExtraValue, 42);
  EXPECT_STREQ(set.GenerationMethod, "from a camera");
  // The entries' own frequencies are still 0, so finding 17 in the codebook later shows that the
  // total is taken from the model's header and not summed anew.
  set.TotalFreq = 17;
  ClearString(set.VersionString);  // the codebook takes its own version text

  Codebook codebook;
  CreateNewCodebook(codebook, 4, set);
  EXPECT_STREQ(codebook.VersionString, "VQ CODEBOOK 2.0");
  EXPECT_EQ(codebook.BlockSizeX, 2);
  EXPECT_EQ(codebook.BlockSizeY, 3);
  EXPECT_EQ(codebook.BookSize, 4);
  EXPECT_EQ(codebook.AllocatedSize, 4);
  EXPECT_EQ(codebook.TotalFreq, 17);
  EXPECT_EQ(codebook.BytesPerElement, 1);
  EXPECT_EQ(codebook.MinValue, -5);
  EXPECT_EQ(codebook.MaxValue, 250);
  EXPECT_EQ(codebook.ExtraValue, 42);
  // The generation text is not inherited from the model, unlike the block size, value range and
  // total frequency.
  EXPECT_STREQ(codebook.GenerationMethod, "");
  for (int32_t i = 0; i < 4; i++) {
    // The dimension is the product of the block sizes, 2 x 3 = 6.
    EXPECT_EQ(Elements(codebook.Book[i], 6), std::vector<int32_t>(6, 0));
    EXPECT_EQ(codebook.Book[i].Freq, 0);
    EXPECT_EQ(codebook.Book[i].VectorMean, 0);
    EXPECT_EQ(codebook.Book[i].Name, nullptr);
  }
  FreeCodebook(codebook);
  FreeCodebook(set);

  Codebook empty;
  // A record without entries is legal and goes through FreeCodebook like the others, so anything
  // allocated for it is returned.
  CreateNewCodebook(empty, 0, set);
  EXPECT_EQ(empty.BookSize, 0);
  FreeCodebook(empty);

  const std::string longText(120, 'g');
  CreateNewTrainingSet(set, 0, 1, 1, 1, 0, 1, 0, longText.c_str());
  // An overlong generation text is cut silently, whereas AddString ends the program for a piece
  // above its limit.
  EXPECT_EQ(std::string(set.GenerationMethod), longText.substr(0, 79));
  FreeCodebook(set);
}

TEST_F(CodebookTest, NodesOwnTheirNames) {
  BookNode a, b;
  CreateEmptyNode(&a, 2);
  CreateEmptyNode(&b, 2);
  a.Vector[0] = 4;
  a.Vector[1] = -9;
  a.Freq = 3;
  a.VectorMean = -2;
  char name[] = "first";
  ChangeVectorName(&a, name);
  name[0] = 'X';  // the node holds its own copy
  EXPECT_STREQ(a.Name, "first");

  CopyNode(&a, &b, 2);
  EXPECT_EQ(Elements(b, 2), (std::vector<int32_t>{4, -9}));
  EXPECT_EQ(b.Freq, 3);
  EXPECT_EQ(b.VectorMean, -2);
  // The pointers are compared, not the texts. If the nodes shared one name, renaming or freeing
  // one would leave the other with a released text.
  ASSERT_NE(b.Name, a.Name);
  EXPECT_STREQ(b.Name, "first");

  ChangeVectorName(&a, "other");
  EXPECT_STREQ(b.Name, "first");
  // Replacing the destination's name without first noticing that both nodes are the same could
  // release the text that is still to be copied.
  CopyNode(&a, &a, 2);  // same node: nothing happens
  EXPECT_STREQ(a.Name, "other");
  ChangeVectorName(&a, nullptr);
  EXPECT_EQ(a.Name, nullptr);
  // b still holds "first" at this point, so the copy has to release that text as well as clear the
  // pointer, or the fixture would find memory missing.
  CopyNode(&a, &b, 2);  // a nameless source leaves the destination nameless
  EXPECT_EQ(b.Name, nullptr);

  // A name is at most 79 characters.
  const std::string longName(100, 'n');
  ChangeVectorName(&a, longName.c_str());
  EXPECT_EQ(std::string(a.Name), longName.substr(0, 79));
  FreeNode(&a);
  FreeNode(&b);
  EXPECT_EQ(a.Vector, nullptr);
  EXPECT_EQ(a.Name, nullptr);
}

TEST_F(CodebookTest, CopyCodebookCopiesHeaderAndEntriesInUse) {
  Codebook source, dest;
  MakeSet(source, {{{1, 2}, 3, "one"}, {{5, 6}, 1}, {{-7, 8}, 2, "three"}}, 2);
  std::strcpy(source.GenerationMethod, "Random+LS ");
  Codebook model;
  MakeSet(model, {{{0, 0}, 1}}, 2);
  // The model only lends its dimension of 2. The destination has five slots for three source
  // entries, which leaves two slots the copy must not touch.
  CreateNewCodebook(dest, 5, model);
  FreeCodebook(model);
  dest.BookSize = 5;
  // Stale values and names in all five slots make an entry that was skipped, or a name that was
  // not replaced, visible after the copy.
  for (int32_t i = 0; i < 5; i++) {
    dest.Book[i].Vector[0] = 100 + i;
    ChangeVectorName(&dest.Book[i], "stale");
  }

  CopyCodebook(source, dest);
  // The destination was created as a codebook, so the copy takes over even the kind of the record.
  EXPECT_STREQ(dest.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_STREQ(dest.GenerationMethod, "Random+LS ");
  EXPECT_EQ(dest.BookSize, 3);
  EXPECT_EQ(dest.TotalFreq, 6);
  EXPECT_EQ(dest.ExtraValue, 7);
  // AllocatedSize describes the destination's own array and stays 5 while BookSize drops to 3.
  // Taking over the source's size would lose track of the two slots behind it.
  EXPECT_EQ(dest.AllocatedSize, 5);
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(Elements(dest.Book[i], 2), Elements(source.Book[i], 2));
    EXPECT_EQ(dest.Book[i].Freq, source.Book[i].Freq);
    EXPECT_EQ(dest.Book[i].VectorMean, source.Book[i].VectorMean);
    EXPECT_EQ(NameOf(dest.Book[i]), NameOf(source.Book[i]));
    if (source.Book[i].Name) {
      EXPECT_NE(dest.Book[i].Name, source.Book[i].Name);
    }
  }
  // Slots beyond the source's size are left as they were.
  EXPECT_EQ(dest.Book[3].Vector[0], 103);
  EXPECT_STREQ(dest.Book[4].Name, "stale");

  // A codebook whose entries carry no names copies without allocating.
  for (int32_t i = 0; i < 3; i++) ChangeVectorName(&source.Book[i], nullptr);
  // This uncounted copy drops the names that dest still holds in slots 0 and 2, so the counted
  // copy starts with nameless entries on both sides.
  CopyCodebook(source, dest);
  const uint64_t allocations = AllocationsSinceStart();
  // One element changes so that the allocation-free copy can be seen to do its work rather than
  // return early.
  source.Book[1].Vector[1] = 66;
  CopyCodebook(source, dest);
  EXPECT_EQ(AllocationsSinceStart(), allocations);
  EXPECT_EQ(dest.Book[1].Vector[1], 66);
  FreeCodebook(source);
  // Slots 3 and 4 lie beyond BookSize but still own their "stale" names, so freeing has to cover
  // every allocated slot and not just those in use.
  FreeCodebook(dest);
}

TEST_F(CodebookTest, CopyCodebookOntoItselfOrASharedArrayChangesNothing) {
  Codebook set;
  MakeSet(set, {{{1, 2}, 3, "one"}, {{5, 6}, 1}}, 2);
  const uint64_t allocations = AllocationsSinceStart();
  const char* name = set.Book[0].Name;
  CopyCodebook(set, set);
  EXPECT_EQ(AllocationsSinceStart(), allocations);
  // The same address proves that the name was never released and allocated again, which equal text
  // alone would not show.
  EXPECT_EQ(set.Book[0].Name, name);
  EXPECT_STREQ(set.Book[0].Name, "one");
  EXPECT_EQ(Elements(set.Book[1], 2), (std::vector<int32_t>{5, 6}));

  Codebook alias = set;  // a second record over the same array
  std::strcpy(alias.GenerationMethod, "alias");
  // The records differ but share their array, so the header must still be copied while the entries
  // are left alone. Comparing the addresses of the two records would not detect this case.
  CopyCodebook(alias, set);
  EXPECT_EQ(AllocationsSinceStart(), allocations);
  EXPECT_STREQ(set.GenerationMethod, "alias");
  EXPECT_STREQ(set.Book[0].Name, "one");
  // Only one of the two records is freed, because alias points to the same array and a second call
  // would release it twice.
  FreeCodebook(set);
}

TEST_F(CodebookTest, CopyCodebookIntoExactlyLargeEnoughDestination) {
  Codebook source, dest;
  MakeSet(source, {{{1}, 1}, {{2}, 1}, {{3}, 1}}, 1);
  // Equal sizes are the boundary that must still be accepted; nine entries into eight slots is
  // fatal in the death tests below.
  CreateNewCodebook(dest, 3, source);
  CopyCodebook(source, dest);
  EXPECT_EQ(dest.Book[2].Vector[0], 3);
  FreeCodebook(source);
  FreeCodebook(dest);
}

// An entry counts once if any later entry equals it, however many twins follow. The three 9s at
// positions 0, 2 and 5 give 2, since the last has no later twin; counting pairs would give 3.
TEST_F(CodebookTest, DuplicatesCountEntriesWithALaterTwin) {
  struct Case {
    const char* what;
    std::vector<int32_t> values;  // one element per entry
    int32_t expected;
  } cases[] = {
      {"empty", {}, 0},
      {"one entry", {4}, 0},
      {"distinct", {1, 2, 3}, 0},
      {"three identical among five distinct", {9, 1, 9, 2, 3, 9, 4, 5}, 2},
      {"two pairs", {1, 2, 1, 2}, 2},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries;
    for (int32_t value : c.values) entries.push_back({{value, 0}, 1});
    Codebook set;
    MakeSet(set, entries, 2);
    EXPECT_EQ(DuplicatesInCodebook(set), c.expected) << c.what;
    FreeCodebook(set);
  }

  // Frequencies and names are not compared; every element is.
  Codebook set;
  MakeSet(set, {{{1, 2}, 1, "a"}, {{1, 2}, 5, "b"}, {{1, 3}, 1}}, 2);
  EXPECT_EQ(DuplicatesInCodebook(set), 1);
  FreeCodebook(set);
}

TEST_F(CodebookTest, CentroidIsTheFrequencyWeightedRoundedMean) {
  Codebook set;
  MakeSet(set, {{{0, 10}, 1}, {{3, 1}, 1}}, 2);
  int32_t centroid[2] = {-1, -1};
  CodebookCentroid(set, centroid);
  EXPECT_EQ(centroid[0], 2);  // 1.5 rounds up
  EXPECT_EQ(centroid[1], 6);  // 5.5 rounds up
  FreeCodebook(set);

  // The third entry has frequency 0, so its huge elements must not affect the result: (1 x 1 + 2 x
  // 3) / 4 = 1.75 gives 2, and (2 x 1 + 5 x 3) / 4 = 4.25 gives 4.
  MakeSet(set, {{{1, 2}, 1}, {{2, 5}, 3}, {{2000000000, -2000000000}, 0}}, 2);
  CodebookCentroid(set, centroid);
  EXPECT_EQ(centroid[0], 2);  // 7 / 4
  EXPECT_EQ(centroid[1], 4);  // 17 / 4

  // Large products are summed in 64 bits.
  set.Book[0].Vector[0] = 2000000000;
  set.Book[0].Freq = 2000000000;
  set.Book[1].Vector[0] = 0;
  set.Book[1].Freq = 2000000000;
  // The frequencies now add up to 4000000000, more than an int32_t holds. The weighted sum 4 x
  // 10^18 divided by the stored total gives 2000000000; a recomputed total would give half of
  // that.
  set.TotalFreq = 2000000000;  // the caller's TotalFreq is used as it stands
  CodebookCentroid(set, centroid);
  EXPECT_EQ(centroid[0], 2000000000);

  // With a total of zero there is no mean to form, so the output keeps its previous contents
  // instead of being divided by zero. Callers must not expect it to be cleared.
  set.TotalFreq = 0;
  centroid[0] = 77;
  centroid[1] = 78;
  CodebookCentroid(set, centroid);
  EXPECT_EQ(centroid[0], 77);
  EXPECT_EQ(centroid[1], 78);
  FreeCodebook(set);
}

TEST_F(CodebookTest, AddCodebookAppendsEntriesInOrder) {
  Codebook book, other;
  MakeSet(book, {{{1}, 1}, {{2}, 2}, {{3}, 3}, {{4}, 4}, {{5}, 5}}, 1);
  std::strcpy(book.GenerationMethod, "Random");
  MakeSet(other, {{{10}, 10, "ten"}, {{20}, 20}, {{30}, 30, "thirty"}}, 1);
  AddCodebook(book, other);
  EXPECT_EQ(book.BookSize, 8);
  EXPECT_EQ(book.AllocatedSize, 8);
  EXPECT_EQ(book.TotalFreq, 15 + 60);
  // Joining marks the receiving record's own generation text with "++"; the text of the appended
  // codebook is not taken over.
  EXPECT_STREQ(book.GenerationMethod, "Random++");
  const int32_t expected[] = {1, 2, 3, 4, 5, 10, 20, 30};
  for (int32_t i = 0; i < 8; i++) {
    EXPECT_EQ(book.Book[i].Vector[0], expected[i]);
    EXPECT_EQ(book.Book[i].Freq, expected[i]);
  }
  EXPECT_STREQ(book.Book[5].Name, "ten");
  EXPECT_EQ(book.Book[6].Name, nullptr);
  EXPECT_STREQ(book.Book[7].Name, "thirty");
  EXPECT_NE(book.Book[5].Name, other.Book[0].Name);

  // Appended to itself, the codebook doubles.
  AddCodebook(other, other);
  EXPECT_EQ(other.BookSize, 6);
  EXPECT_EQ(other.TotalFreq, 120);
  EXPECT_EQ(other.Book[3].Vector[0], 10);
  EXPECT_STREQ(other.Book[5].Name, "thirty");
  EXPECT_STREQ(other.GenerationMethod, "made by test++");
  FreeCodebook(book);
  FreeCodebook(other);
}

TEST_F(CodebookTest, IncreaseCodebookSizeKeepsEntriesAndClearsNewSlots) {
  Codebook set;
  MakeSet(set, {{{1, 2}, 3, "one"}, {{5, 6}, 1}, {{7, 8}, 4, "three"}}, 2);
  // Slot 2 keeps its elements, frequency and name "three" as leftovers, which the growth below has
  // to clear and release.
  set.BookSize = 2;  // slot 2 is allocated but not in use
  const BookNode* book = set.Book;
  // A request that does not exceed the allocated size does nothing, and pointers into the array
  // stay valid.
  IncreaseCodebookSize(set, 3);
  EXPECT_EQ(set.Book, book);
  EXPECT_EQ(set.AllocatedSize, 3);

  IncreaseCodebookSize(set, 6);
  EXPECT_EQ(set.AllocatedSize, 6);
  EXPECT_EQ(set.BookSize, 2);
  EXPECT_STREQ(set.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_EQ(Elements(set.Book[0], 2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(set.Book[0].Freq, 3);
  EXPECT_STREQ(set.Book[0].Name, "one");
  EXPECT_EQ(Elements(set.Book[1], 2), (std::vector<int32_t>{5, 6}));
  // The mean travels with the entry: (5 + 6) / 2 = 5.5, rounded up to 6.
  EXPECT_EQ(set.Book[1].VectorMean, 6);
  // The check starts at the first unused slot, not the first new one: growing carries over only
  // entries in use.
  for (int32_t i = 2; i < 6; i++) {
    EXPECT_EQ(Elements(set.Book[i], 2), (std::vector<int32_t>{0, 0})) << i;
    EXPECT_EQ(set.Book[i].Freq, 0);
    EXPECT_EQ(set.Book[i].Name, nullptr);
  }
  FreeCodebook(set);
}

// The elements of a record are one block: the allocations do not grow with the number of
// entries, and after the slots are exchanged (a sort), grown and appended to themselves, every
// slot still holds its own elements, apart from every other slot's.
TEST_F(CodebookTest, ElementsAreOneBlockThroughSortsAndGrowth) {
  for (const int32_t size : {1, 4000}) {
    const uint64_t before = GetMemoryCounters().nallocated;
    Codebook set;
    CreateNewTrainingSet(set, size, 3, 1, 2, 0, 65535, 0, "");
    Codebook codebook;
    CreateNewCodebook(codebook, size, set);
    // Two records take four allocations, whether each has 1 slot or 4000. One allocation per
    // vector would already add thousands in the second round.
    EXPECT_EQ(GetMemoryCounters().nallocated - before, 4u) << size;
    FreeCodebook(set);
    FreeCodebook(codebook);
  }

  Codebook set;
  MakeSet(set, {{{5, 0, 1}, 1, "e"}, {{1, 2, 3}, 2}, {{4, 4, 4}, 3, "d"}, {{2, 9, 9}, 4}}, 3);
  SortCodebook(set, DATA_ASCENDING);  // exchanges the slots' pieces of the block
  EXPECT_EQ(Elements(set.Book[0], 3), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Elements(set.Book[3], 3), (std::vector<int32_t>{5, 0, 1}));
  // After the sort, the order of the slots no longer matches the order of their pieces in the
  // block. Growth must therefore copy through each slot's pointer; copying the block as a whole
  // and handing out pieces in order would put {5, 0, 1} back into slot 0.
  IncreaseCodebookSize(set, 9);
  // Four entries become eight within the nine slots, so this append needs no growth and leaves
  // slot 8 allocated but unused.
  AddCodebook(set, set);
  // The loops below read up to slot 7, so a wrong size stops the test here.
  ASSERT_EQ(set.BookSize, 8);
  const int32_t sorted[4][3] = {{1, 2, 3}, {2, 9, 9}, {4, 4, 4}, {5, 0, 1}};
  const int32_t freqs[4] = {2, 4, 3, 1};
  for (int32_t i = 0; i < 8; i++) {
    EXPECT_EQ(Elements(set.Book[i], 3), std::vector<int32_t>(sorted[i % 4], sorted[i % 4] + 3))
        << i;
    EXPECT_EQ(set.Book[i].Freq, freqs[i % 4]) << i;
  }
  EXPECT_STREQ(set.Book[6].Name, "d");
  EXPECT_STREQ(set.Book[7].Name, "e");
  // Writing every slot of the nine leaves every other as it was.
  for (int32_t i = 0; i < 9; i++) {
    // All slots are written before any is checked, so overlapping pieces would show as overwritten
    // values. Slot 3, for example, must still hold 30, 31, 32.
    for (int32_t k = 0; k < 3; k++) set.Book[i].Vector[k] = 10 * i + k;
  }
  for (int32_t i = 0; i < 9; i++) {
    EXPECT_EQ(Elements(set.Book[i], 3), (std::vector<int32_t>{10 * i, 10 * i + 1, 10 * i + 2}));
  }
  FreeCodebook(set);
}

TEST_F(CodebookTest, HeaderCopyLeavesEntriesAlone) {
  Codebook source, dest;
  MakeSet(source, {{{1}, 1}, {{2}, 1}}, 1);
  std::strcpy(source.GenerationMethod, "gm");
  Codebook model;
  // The model's range, extra value and bytes per element differ from those MakeSet gives the
  // source, so the checks below cannot pass on values left in dest.
  CreateNewTrainingSet(model, 4, 1, 1, 3, 1, 2, 3, "");
  CreateNewCodebook(dest, 4, model);
  FreeCodebook(model);
  dest.Book[0].Vector[0] = 55;
  BookNode* book = dest.Book;
  CopyCodebookHeader(source, dest);
  EXPECT_STREQ(dest.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_STREQ(dest.GenerationMethod, "gm");
  // The header now speaks of two entries while four slots remain allocated, and the elements do
  // not match it until the caller fills them in.
  EXPECT_EQ(dest.BookSize, 2);
  EXPECT_EQ(dest.TotalFreq, 2);
  EXPECT_EQ(dest.BytesPerElement, 2);
  EXPECT_EQ(dest.MaxValue, 1000);
  EXPECT_EQ(dest.ExtraValue, 7);
  EXPECT_EQ(dest.AllocatedSize, 4);
  EXPECT_EQ(dest.Book, book);
  EXPECT_EQ(dest.Book[0].Vector[0], 55);
  FreeCodebook(source);
  FreeCodebook(dest);
}

TEST_F(CodebookTest, PrintedForm) {
  Codebook set;
  MakeSet(set, {{{1, 2}, 3}, {{-5, 600}, 12}}, 2);
  std::strcpy(set.GenerationMethod, "Random");
  testing::internal::CaptureStdout();
  PrintCodebook(set);
  PrintVector(set.Book[1].Vector, 1, 2);
  const std::string out = testing::internal::GetCapturedStdout();
  // Frequencies are left-aligned in four columns and means in three; elements are right-aligned in
  // three columns, each followed by a space. The second mean is (-5 + 600) / 2 = 297.5, rounded up
  // to 298.
  EXPECT_EQ(out,
            "Codebook generated: Random\n"
            "Vectors=2, Totalfreq=15 \n"
            "0  : (f=3   , vm=2  )    1   2 \n"
            "1  : (f=12  , vm=298)   -5 600 \n"
            " -5 600 \n");
  FreeCodebook(set);
}

// ---- Fatal paths ---------------------------------------------------------------------------

// Each case ends the program with status 255 and a message that matches `message`.
struct DeathCase {
  const char* name;
  // std::function lets lambdas with and without captures share one table.
  std::function<void()> body;
  // A regular expression searched for in the error output, which is why parentheses are escaped.
  // Only patterns with ^ and $ pin down the whole output.
  std::string message;
};

// This is a plain TEST without the memory fixture, as the bodies create records they never free.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(CodebookDeathTest, FatalPathsEndWithTheirMessage) {
  const std::string piece(81, 'p');
  const DeathCase cases[] = {
      {"unknown kind in the version string",
       [] {
         char text[kTextFieldSize];
         SetVerString(text, 4);
       },
       "^ERROR: Unknown file type \\(SetVersionString\\)\n$"},
      {"kind 0 in the version string",
       [] {
         char text[kTextFieldSize];
         SetVerString(text, 0);
       },
       "Unknown file type"},
      {"piece longer than the field",
       [&] {
         char text[kTextFieldSize] = "";
         AddString(text, piece.c_str(), kTextFieldSize);
       },
       "^ERROR: string too long:\n" + piece + "\n$"},
      {"piece longer than the limit",
       [] {
         char text[kTextFieldSize] = "";
         // The field has ample room for three characters, so it is the limit passed by the caller
         // that decides, not the size of the array.
         AddString(text, "abc", 2);
       },
       "^ERROR: string too long:\nabc\n$"},
      {"copy from a null vector",
       [] {
         int32_t v[1] = {0};
         // The message contains both pointers, whose printed form varies, so the pattern leaves
         // those places open.
         CopyVector(nullptr, v, 1);
       },
       "^ERROR: CopyVector source=.* dest=.*\n$"},
      {"copy to a null vector",
       [] {
         int32_t v[1] = {0};
         CopyVector(v, nullptr, 1);
       },
       "ERROR: CopyVector"},
      {"copy into a too small codebook",
       [] {
         Codebook source;
         Codebook dest;
         CreateNewTrainingSet(source, 9, 1, 1, 1, 0, 255, 0, "");
         CreateNewCodebook(dest, 8, source);
         CopyCodebook(source, dest);
       },
       "^ERROR: Destination codebook is too small \\(9 -> 8\\)\\.\n$"},
      {"copy into a slot without a vector",
       [] {
         Codebook source;
         Codebook dest;
         CreateNewTrainingSet(source, 2, 1, 1, 1, 0, 255, 0, "");
         CreateNewCodebook(dest, 2, source);
         // The sizes fit, so the copy passes the size check and fails only on reaching entry 1,
         // with the message of CopyVector.
         dest.Book[1].Vector = nullptr;
         CopyCodebook(source, dest);
       },
       "ERROR: CopyVector source=.* dest=.*"},
      {"joined total frequency beyond int32",
       [] {
         Codebook a;
         Codebook b;
         CreateNewTrainingSet(a, 1, 1, 1, 1, 0, 255, 0, "");
         CreateNewTrainingSet(b, 1, 1, 1, 1, 0, 255, 0, "");
         // Each total fits an int32_t on its own, but their sum does not. The message must show
         // the true 4000000000, so the addition has to be done in a wider type before it is
         // tested.
         a.Book[0].Freq = a.TotalFreq = 2000000000;
         b.Book[0].Freq = b.TotalFreq = 2000000000;
         AddCodebook(a, b);
       },
       "^ERROR: Total frequency of the joined codebook is too large \\(4000000000\\)\\.\n$"},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The body runs in a child process, so its exit does not end the loop and nothing it changes
    // carries over into the next case.
    EXPECT_EXIT(c.body(), testing::ExitedWithCode(255), c.message);
  }
}

}  // namespace
