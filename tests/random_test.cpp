#include "random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "platform.h"

namespace {

constexpr int32_t kInitialI1 = 12345;
constexpr int32_t kInitialI2 = 67890;

// Reference forms of the two component steps, written from the generator's definition.
uint32_t StepFirst(uint32_t s) {
  const uint32_t b = (((s << 13) ^ s) & 0x7FFFFFFFu) >> 19;
  return ((s << 12) ^ b) & 0x7FFFFFFFu;
}
uint32_t StepSecond(uint32_t s) {
  const uint32_t b = (((s << 2) ^ s) & 0x1FFFFFFFu) >> 12;
  return ((s << 17) ^ b) & 0x1FFFFFFFu;
}

// The first component's step is linear over GF(2); solves StepFirst(x) = target for x by Gaussian
// elimination, so that a test can place a chosen raw output next in the sequence.
uint32_t PredecessorOfFirst(uint32_t target) {
  // Row r: the bits k of x that feed output bit r, and the wanted value of that bit.
  std::vector<std::pair<uint32_t, uint32_t>> rows(31);
  for (int r = 0; r < 31; ++r) {
    uint32_t mask = 0;
    for (int k = 0; k < 31; ++k) {
      if ((StepFirst(1u << k) >> r) & 1u) mask |= 1u << k;
    }
    rows[r] = {mask, (target >> r) & 1u};
  }
  uint32_t x = 0;
  std::vector<int> pivotOfColumn(31, -1);
  int next = 0;
  for (int k = 0; k < 31; ++k) {
    int found = -1;
    for (int r = next; r < 31; ++r) {
      if ((rows[r].first >> k) & 1u) found = r;
    }
    if (found < 0) continue;
    std::swap(rows[found], rows[next]);
    for (int r = 0; r < 31; ++r) {
      if (r != next && ((rows[r].first >> k) & 1u)) {
        rows[r].first ^= rows[next].first;
        rows[r].second ^= rows[next].second;
      }
    }
    pivotOfColumn[k] = next++;
  }
  for (int k = 0; k < 31; ++k) {
    if (pivotOfColumn[k] >= 0 && rows[pivotOfColumn[k]].second) x |= 1u << k;
  }
  EXPECT_EQ(StepFirst(x), target);
  return x;
}

// Sets the state so that the next raw output is `output` (the second component left at 67890).
void PlaceNextOutput(uint32_t output) {
  const uint32_t second = StepSecond(kInitialI2);
  setrangen2(static_cast<int32_t>(PredecessorOfFirst(output ^ (second << 2))), kInitialI2);
}

std::pair<int32_t, int32_t> State() {
  int32_t a = 0, b = 0;
  getseeds2(&a, &b);
  return {a, b};
}

TEST(Random, KnownSequencesFromTheInitialState) {
  setrangen2(kInitialI1, kInitialI2);
  EXPECT_EQ(CombTaus(), 1251185032);
  EXPECT_EQ(CombTaus(), 1000010531);
  EXPECT_EQ(CombTaus(), 987937737);

  setrangen2(kInitialI1, kInitialI2);
  std::vector<int32_t> draws;
  for (int i = 0; i < 10; ++i) draws.push_back(irand(0, 9));
  EXPECT_EQ(draws, (std::vector<int32_t>{5, 4, 4, 4, 6, 2, 0, 7, 8, 4}));

  setrangen2(kInitialI1, kInitialI2);
  EXPECT_NEAR(drand(), 0.58262843265161, 5e-15);
  EXPECT_NEAR(drand(), 0.46566619117902, 5e-15);
}

TEST(Random, SeedOneAndTheDegenerateSeeds) {
  initrandom(1);
  EXPECT_EQ(State(), std::make_pair(1, 536870910));
  EXPECT_EQ(CombTaus(), 2146439168);
  EXPECT_EQ(CombTaus(), 16778048);
  EXPECT_EQ(CombTaus(), 100925473);

  // Low 29 bits all ones: the second component starts at 0 and stays there.
  initrandom(0x1FFFFFFF);
  EXPECT_EQ(State().second, 0);
  for (int i = 0; i < 5; ++i) CombTaus();
  EXPECT_EQ(State().second, 0);

  // Low 31 bits zero (but not seed 0): the first component stays at 0.
  initrandom(INT32_MIN);
  EXPECT_EQ(State().first, 0);
  for (int i = 0; i < 5; ++i) CombTaus();
  EXPECT_EQ(State().first, 0);
}

int64_t FixedClock() {
  return 1000000;
}
int64_t FixedPid() {
  return 4242;
}

TEST(Random, SeedZeroComesFromClockAndProcessId) {
  platform::SetWallClockForTesting(FixedClock);
  platform::SetProcessIdForTesting(FixedPid);
  initrandom(0);
  platform::SetWallClockForTesting(nullptr);
  platform::SetProcessIdForTesting(nullptr);
  const auto fromClock = State();
  initrandom(static_cast<int32_t>(1000000 ^ (4242 << 2)));
  EXPECT_EQ(fromClock, State());
}

TEST(Random, SavedPositionReproducesTheSequence) {
  initrandom(987654);
  for (int i = 0; i < 7; ++i) CombTaus();
  int32_t a = 0, b = 0;
  getseeds2(&a, &b);
  std::vector<int32_t> first;
  for (int i = 0; i < 20; ++i) first.push_back(irand(-3, 1000));
  setrangen2(a, b);
  std::vector<int32_t> again;
  for (int i = 0; i < 20; ++i) again.push_back(irand(-3, 1000));
  EXPECT_EQ(first, again);
}

TEST(Random, SingleValueRangeConsumesOneStepUnlessTheRawOutputIsTheLargest) {
  initrandom(5);
  CombTaus();
  const auto afterOne = State();
  initrandom(5);
  EXPECT_EQ(irand(7, 7), 7);
  EXPECT_EQ(State(), afterOne);

  PlaceNextOutput(2147483647u);
  const auto start = State();
  EXPECT_EQ(CombTaus(), 2147483647);
  CombTaus();
  const auto afterTwo = State();
  setrangen2(start.first, start.second);
  EXPECT_EQ(irand(7, 7), 7);
  EXPECT_EQ(State(), afterTwo);
}

TEST(Random, RangeCoversBothEndsAndNothingElse) {
  initrandom(77);
  std::vector<int> seen(5, 0);
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = irand(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    ++seen[v + 2];
  }
  for (int count : seen) EXPECT_GT(count, 300);
  // The widest range that fits: every raw output but the largest is accepted.
  initrandom(78);
  for (int i = 0; i < 100; ++i) EXPECT_GE(irand(1, 2147483647), 1);
}

TEST(Random, DrawOutsideARangeIsTheLoopOfDraws) {
  // irandOutside must give the result and leave the state of drawing irand again and again while
  // the result lies in the skipped range.
  const struct {
    int32_t low, high, skipLow, skipHigh;
  } cases[] = {
      {1, 2147483647, 1, 2147483647 - (1 << 20)},  // one heavy entry skipped, ~2048 draws each
      {1, 2147483647, 2147483645, 2147483645},
      {1, 2147483647, 1 << 20, 2147483647},  // up to the top
      {-5, 5, -5, 3},                        // from the bottom, negative values
      {0, 2, 1, 1},                          // a small range, whose tail of raw outputs is rejected
      {7, 8, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.low << " .. " << c.high << " without " << c.skipLow << " .. " << c.skipHigh);
    for (int32_t seed = 1; seed <= 20; ++seed) {
      initrandom(seed);
      int32_t expected;
      do {
        expected = irand(c.low, c.high);
      } while (expected >= c.skipLow && expected <= c.skipHigh);
      const auto after = State();
      initrandom(seed);
      EXPECT_EQ(irandOutside(c.low, c.high, c.skipLow, c.skipHigh), expected) << seed;
      EXPECT_EQ(State(), after) << seed;
    }
  }
  // The largest raw output is rejected by irand(0, 2) (its quotient is 3): so it is here too,
  // and the next output decides.
  PlaceNextOutput(2147483647u);
  const auto start = State();
  int32_t expected;
  do {
    expected = irand(0, 2);
  } while (expected == 1);
  const auto after = State();
  setrangen2(start.first, start.second);
  EXPECT_EQ(irandOutside(0, 2, 1, 1), expected);
  EXPECT_EQ(State(), after);
}

TEST(Random, RealsMatchTheRawOutputs) {
  initrandom(31);
  const auto start = State();
  const int32_t raw = CombTaus();
  setrangen2(start.first, start.second);
  EXPECT_EQ(drand(), raw * 4.656612873e-10);
  setrangen2(start.first, start.second);
  const float single = frand();
  EXPECT_GE(single, 0.0f);
  EXPECT_LT(single, 1.0f);
  EXPECT_NEAR(single, raw * 4.656612873e-10, 1e-6);
  // The largest raw output stays below 1 in both precisions.
  PlaceNextOutput(2147483647u);
  const auto top = State();
  EXPECT_NEAR(drand(), 0.9999999995, 1e-10);
  setrangen2(top.first, top.second);
  EXPECT_NEAR(frand(), 0.99999982f, 1e-7f);
}

double BoxMuller(int32_t r1, int32_t r2) {
  return std::sqrt(-2.0 * std::log(r1 * 4.656612873e-10)) *
         std::cos(6.283185307 * (r2 * 4.656612873e-10));
}

TEST(Random, GaussUsesTwoStepsAndRedrawsAZeroFirstUniform) {
  setrangen2(kInitialI1, kInitialI2);
  EXPECT_DOUBLE_EQ(dgauss(), BoxMuller(1251185032, 1000010531));
  setrangen2(kInitialI1, kInitialI2);
  CombTaus();
  CombTaus();
  const auto afterTwo = State();
  setrangen2(kInitialI1, kInitialI2);
  dgauss();
  EXPECT_EQ(State(), afterTwo);

  PlaceNextOutput(0);
  const auto start = State();
  EXPECT_EQ(CombTaus(), 0);
  const int32_t r1 = CombTaus();
  const int32_t r2 = CombTaus();
  setrangen2(start.first, start.second);
  const double g = dgauss();
  EXPECT_TRUE(std::isfinite(g));
  EXPECT_DOUBLE_EQ(g, BoxMuller(r1, r2));
}

// Reference shuffle: the same draws through irand, swaps of whole elements.
template <class T>
void ReferenceShuffle(std::vector<T>& v) {
  const int32_t n = static_cast<int32_t>(v.size());
  for (int32_t i = 0; i + 1 < n; ++i) std::swap(v[i], v[i + irand(0, n - i - 1)]);
}

TEST(Random, ShuffleMatchesTheReferenceForAnyElementSize) {
  struct Three {
    unsigned char b[3];
  };
  for (int32_t n : {2, 3, 17, 200}) {
    std::vector<int32_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    initrandom(n);
    ReferenceShuffle(expected);
    const auto afterReference = State();

    std::vector<int32_t> ints(n);
    std::iota(ints.begin(), ints.end(), 0);
    initrandom(n);
    ShuffleMemory(ints.data(), n, sizeof(int32_t));
    EXPECT_EQ(ints, expected) << n;
    EXPECT_EQ(State(), afterReference);

    std::vector<Three> triples(n);
    for (int32_t i = 0; i < n; ++i) triples[i] = {{uint8_t(i), uint8_t(i >> 8), uint8_t(7)}};
    initrandom(n);
    ShuffleMemory(triples.data(), n, sizeof(Three));
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(triples[i].b[0] | (triples[i].b[1] << 8), expected[i]);
      EXPECT_EQ(triples[i].b[2], 7);
    }
  }
}

TEST(Random, ShuffleOfZeroOrOneElementDrawsNothing) {
  initrandom(9);
  const auto start = State();
  int32_t one = 42;
  ShuffleMemory(&one, 1, sizeof one);
  ShuffleMemory(nullptr, 0, 4);
  EXPECT_EQ(one, 42);
  EXPECT_EQ(State(), start);
}

#ifndef NDEBUG
TEST(RandomDeathTest, EmptyRangeIsAProgrammingError) {
  EXPECT_DEATH(irand(3, 2), "");
}
#endif

}  // namespace
