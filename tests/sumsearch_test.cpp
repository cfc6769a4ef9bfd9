// The searches that leave out code vectors by their element sums must find exactly what the plain
// scans find, index and distance, including every tie; the plain forms are the reference here.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cb.h"
#include "solution_fixture.h"
#include "sumsearch.h"

namespace {

struct Case {
  const char* name;
  int32_t dimension;
  int32_t low;
  int32_t high;
  int32_t codes;
  int32_t vectors;
  int32_t bytes;
};

// Small value ranges give many equal distances and equal sums; the copies of earlier code vectors
// give exact duplicates; the 4-byte case has element differences near 2^32, whose squared sums
// saturate and whose squared sum differences need more than 64 bits.
const Case kCases[] = {
    {"two values, dimension 4", 4, 0, 1, 12, 200, 1},
    {"four values, dimension 3", 3, 0, 3, 20, 300, 1},
    {"bytes, dimension 16", 16, 0, 255, 40, 300, 1},
    {"extreme 4-byte values, dimension 16", 16, INT32_MIN, INT32_MAX, 16, 100, 4},
};

Vectors RandomVectors(std::mt19937& rng, const Case& c, int32_t count) {
  std::uniform_int_distribution<int32_t> value(c.low, c.high);
  Vectors vectors(static_cast<std::size_t>(count), std::vector<int32_t>(c.dimension));
  for (auto& v : vectors)
    for (auto& e : v) e = value(rng);
  return vectors;
}

void MakeSet(Codebook& set, const Case& c, const Vectors& vectors) {
  CreateNewTrainingSet(set, static_cast<int32_t>(vectors.size()), c.dimension, 1, c.bytes,
                       c.bytes == 4 ? INT32_MIN : 0, c.bytes == 4 ? INT32_MAX : 255, 0, "");
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (int32_t k = 0; k < c.dimension; ++k) set.Book[i].Vector[k] = vectors[i][k];
    set.Book[i].Freq = 1;
  }
  set.TotalFreq = set.BookSize;
}

// Code vectors drawn at random, every third one a copy of an earlier one (with 4-byte data, of a
// training vector, so that distances of 0 occur too).
Vectors RandomCodes(std::mt19937& rng, const Case& c, const Vectors& training) {
  Vectors codes = RandomVectors(rng, c, c.codes);
  for (std::size_t j = 2; j < codes.size(); j += 3) {
    codes[j] = c.bytes == 4 ? training[j] : codes[j / 2];
  }
  return codes;
}

TEST(SumOrderSearch, FullSearchMatchesTheScanForEveryStart) {
  std::mt19937 rng(5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Vectors training = RandomVectors(rng, c, c.vectors);
    Codebook set{};
    Codebook codebook{};
    MakeSet(set, c, training);
    MakeCodebook(codebook, set, RandomCodes(rng, c, training));
    SumOrder order{};
    CreateSumOrder(order, set, codebook.BookSize);
    const std::vector<int32_t> none(static_cast<std::size_t>(codebook.BookSize), 0);
    OrderCodesBySum(order, codebook, none.data());
    for (int32_t t = 0; t < set.BookSize; ++t) {
      for (int32_t start = 0; start < codebook.BookSize; ++start) {
        int64_t plain = -1;
        int64_t fast = -1;
        const int32_t expected = FindNearestVector(set.Book[t], codebook, &plain, start, 0);
        const int32_t found = FindNearestVectorBySum(order, set, codebook, t, start, &fast);
        ASSERT_EQ(found, expected) << "vector " << t << " start " << start;
        ASSERT_EQ(fast, plain) << "vector " << t << " start " << start;
      }
    }
    FreeSumOrder(order);
    FreeCodebook(codebook);
    FreeCodebook(set);
  }
}

// A code vector whose sum bound equals the best distance so far can still tie with it, and a tie
// with a lower index wins the scan: x = (2,2,2,2) has distance 4 to code vectors 0 = (3,3,3,3) and
// 1 = (1,1,1,1), and their sum differences squared, 16, equal dimension x distance.  Starting from
// the far code vector 2, the walk meets code vector 1 first and must still examine code vector 0.
TEST(SumOrderSearch, CandidateExactlyOnTheSumLimitIsExamined) {
  Codebook set{};
  Codebook codebook{};
  MakeTrainingSet(set, {{2, 2, 2, 2}});
  MakeCodebook(codebook, set, {{3, 3, 3, 3}, {1, 1, 1, 1}, {9, 9, 9, 9}});
  SumOrder order{};
  CreateSumOrder(order, set, 3);
  const int32_t none[3] = {0, 0, 0};
  OrderCodesBySum(order, codebook, none);
  int64_t distance = -1;
  EXPECT_EQ(FindNearestVectorBySum(order, set, codebook, 0, 2, &distance), 0);
  EXPECT_EQ(distance, 4);
  FreeSumOrder(order);
  FreeCodebook(codebook);
  FreeCodebook(set);
}

// The reduced search of a GLA iteration: from the vector's own (unchanged) code vector, the
// changed code vectors in index order, strictly nearer replaces, a distance of 0 ends the scan.
int32_t PlainChangedScan(const Codebook& set, const Codebook& codebook, int32_t t, int32_t start,
                         const std::vector<int32_t>& changedList, int64_t& best) {
  const int32_t dimension = CodebookDimension(set);
  int32_t bestIndex = start;
  best = VectorDistance(codebook.Book[start].Vector, set.Book[t].Vector, dimension, MAXDIST, 0);
  for (const int32_t j : changedList) {
    if (best == 0) break;
    const int64_t d =
        VectorDistance(codebook.Book[j].Vector, set.Book[t].Vector, dimension, best, 0);
    if (d < best) {
      best = d;
      bestIndex = j;
    }
  }
  return bestIndex;
}

TEST(SumOrderSearch, ChangedSearchMatchesTheReducedScan) {
  std::mt19937 rng(11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Vectors training = RandomVectors(rng, c, c.vectors);
    Codebook set{};
    Codebook codebook{};
    MakeSet(set, c, training);
    MakeCodebook(codebook, set, RandomCodes(rng, c, training));
    SumOrder order{};
    CreateSumOrder(order, set, codebook.BookSize);
    for (const int percent : {0, 10, 50, 90}) {
      std::vector<int32_t> changed(static_cast<std::size_t>(codebook.BookSize));
      std::vector<int32_t> changedList;
      for (int32_t j = 0; j < codebook.BookSize; ++j) {
        changed[j] = static_cast<int32_t>(rng() % 100) < percent ? 1 : 0;
        if (changed[j]) changedList.push_back(j);
      }
      OrderCodesBySum(order, codebook, changed.data());
      ASSERT_EQ(order.ChangedCount, static_cast<int32_t>(changedList.size()));
      for (int32_t t = 0; t < set.BookSize; ++t) {
        for (int32_t start = 0; start < codebook.BookSize; ++start) {
          if (changed[start]) continue;
          int64_t plain = -1;
          const int32_t expected = PlainChangedScan(set, codebook, t, start, changedList, plain);
          int64_t fast = VectorDistance(codebook.Book[start].Vector, set.Book[t].Vector,
                                        c.dimension, MAXDIST, 0);
          const int32_t found = FindNearestChangedBySum(order, set, codebook, t, start, &fast);
          ASSERT_EQ(found, expected) << percent << "% changed, vector " << t << " start " << start;
          ASSERT_EQ(fast, plain) << percent << "% changed, vector " << t << " start " << start;
        }
      }
    }
    FreeSumOrder(order);
    FreeCodebook(codebook);
    FreeCodebook(set);
  }
}

}  // namespace
