/*
 * Checks the noise that RandomizeVectorBySA adds while copying a vector, and the laws by which
 * DecreaseTemperature cools a schedule. The noise tests share two three-element nodes. Draws come
 * from one generator with global state, so the fixture reseeds it before each test; some tests
 * then save its two seeds, to foresee a draw or to tell whether one was taken.
 */
#include "sa.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cb.h"
#include "memctrl.h"
#include "random.h"

namespace {

class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateEmptyNode(&source_, 3);
    CreateEmptyNode(&dest_, 3);
    setrangen2(12345, 67890);
  }
  void TearDown() override {
    FreeNode(&source_);
    FreeNode(&dest_);
  }
  void SetSource(std::vector<int32_t> elements, int32_t freq) {
    for (int k = 0; k < 3; k++) source_.Vector[k] = elements[k];
    source_.Freq = freq;
  }
  std::vector<int32_t> Dest() const { return {dest_.Vector, dest_.Vector + 3}; }
  BookNode source_;
  BookNode dest_;
};

// The noise of an element is 2 * u * T - T for the next drand() value u; choosing T from u makes
// the noise any value we like, so the rounding can be checked at exact offsets.
TEST_F(NoiseTest, NoiseIsAddedRoundedAndTruncated) {
  struct Case {
    double noise;
    int32_t expected;
  };
  for (const Case c : {Case{0.4, 10}, Case{0.6, 11}, Case{-0.6, 9}, Case{-0.4, 10}}) {
    // From the initial state the first drand() is above one half and the second below it.
    setrangen2(12345, 67890);
    // A negative noise needs u below one half, or the temperature would come out negative. With u
    // = 0.25, noise -0.6 gives T = -0.6 / -0.5 = 1.2, and 2 * 0.25 * 1.2 - 1.2 is -0.6 again.
    if (c.noise < 0) drand();
    int32_t a, b;
    getseeds2(&a, &b);
    const double u = drand();
    // Puts the generator back so that the call under test draws the same u; only one element is
    // randomized, so no later draw matters.
    setrangen2(a, b);
    SASchedule schedule;
    InitializeSASchedule(0, 0, 1.0, c.noise / (2 * u - 1), 1, 0, &schedule);
    ASSERT_GT(schedule.Temperature, 0);
    SetSource({10, 10, 10}, 1);
    RandomizeVectorBySA(&schedule, &source_, &dest_, 1, 1000);
    EXPECT_EQ(dest_.Vector[0], c.expected) << "noise " << c.noise;
  }
}

TEST_F(NoiseTest, ColdOrNoiselessCopyIsClampedAndDrawsOnlyForNoiseType0) {
  SetSource({-5, 7, 300}, 4);
  dest_.VectorMean = 77;
  SASchedule cold;
  InitializeSASchedule(0, 0, 1.0, 0.0, 1, 0, &cold);
  int32_t a0, b0, a1, b1;
  getseeds2(&a0, &b0);
  EXPECT_EQ(RandomizeVectorBySA(&cold, &source_, &dest_, 3, 255), &dest_);
  EXPECT_EQ(Dest(), (std::vector<int32_t>{0, 7, 255}));
  EXPECT_EQ(dest_.Freq, 4);
  EXPECT_EQ(dest_.VectorMean, 77);  // untouched
  getseeds2(&a1, &b1);
  EXPECT_NE(a0, a1);  // one drand per element even at temperature 0

  SASchedule noiseless;
  InitializeSASchedule(1, 0, 1.0, 50.0, 1, 0, &noiseless);
  RandomizeVectorBySA(&noiseless, &source_, &dest_, 3, 255);
  EXPECT_EQ(Dest(), (std::vector<int32_t>{0, 7, 255}));
  // Noise type 1 must take no draw even at temperature 50, so both seeds stay as the cold copy
  // left them.
  int32_t a2, b2;
  getseeds2(&a2, &b2);
  EXPECT_EQ(a2, a1);
  EXPECT_EQ(b2, b1);
}

TEST_F(NoiseTest, InPlaceNoiseStaysWithinTemperatureAndRange) {
  SASchedule schedule;
  InitializeSASchedule(0, 0, 1.0, 3.0, 1, 0, &schedule);
  bool below = false, above = false;
  for (int round = 0; round < 200; round++) {
    // Source and destination are one node here, so without this reset the noise would pile up and
    // leave 97 to 103. At T = 3 the noise spans -3 to 3: 1 could fall to -2 and 998 rise to 1001,
    // which the clamp must stop.
    SetSource({100, 1, 998}, 1);
    RandomizeVectorBySA(&schedule, &source_, &source_, 3, 1000);
    EXPECT_GE(source_.Vector[0], 97);
    EXPECT_LE(source_.Vector[0], 103);
    EXPECT_GE(source_.Vector[1], 0);
    EXPECT_LE(source_.Vector[2], 1000);
    below = below || source_.Vector[0] < 100;
    above = above || source_.Vector[0] > 100;
  }
  EXPECT_TRUE(below && above);
}

TEST_F(NoiseTest, NullScheduleIsAPlainCopy) {
  SetSource({1, 2, 3}, 9);
  source_.VectorMean = 2;
  ChangeVectorName(&source_, "named");
  RandomizeVectorBySA(nullptr, &source_, &dest_, 3, 1);
  EXPECT_EQ(Dest(), (std::vector<int32_t>{1, 2, 3}));  // no clamping either
  EXPECT_EQ(dest_.Freq, 9);
  EXPECT_EQ(dest_.VectorMean, 2);
  ASSERT_NE(dest_.Name, nullptr);
  EXPECT_STREQ(dest_.Name, "named");
  DecreaseTemperature(nullptr);
  InitializeSASchedule(0, 0, 1, 1, 1, 1, nullptr);
}

TEST(CoolingTest, LinearAndProportionalLaws) {
  SASchedule s;
  InitializeSASchedule(0, 0, 0.3, 1.0, 1, 0, &s);
  for (double expected : {0.7, 0.4, 0.1, 0.0, 0.0}) {
    DecreaseTemperature(&s);
    EXPECT_NEAR(s.Temperature, expected, 1e-12);
  }
  EXPECT_EQ(s.Temperature, 0.0);  // not -0.2

  // This law takes the step in ten-thousandths of the current temperature: 100 keeps 0.99 of it,
  // so 50 becomes 49.5 and then 49.005.
  InitializeSASchedule(0, 1, 100, 50.0, 0, 1, &s);
  DecreaseTemperature(&s);
  EXPECT_DOUBLE_EQ(s.Temperature, 49.5);
  DecreaseTemperature(&s);
  EXPECT_DOUBLE_EQ(s.Temperature, 49.005);

  // 10000 takes away the whole temperature; 25000 would give 50 * (1 - 2.5) = -75, which must stop
  // at 0.
  for (double step : {10000.0, 25000.0}) {
    InitializeSASchedule(0, 1, step, 50.0, 1, 1, &s);
    DecreaseTemperature(&s);
    EXPECT_EQ(s.Temperature, 0.0);
  }

  // A law other than 0 and 1 leaves the temperature as it is.
  InitializeSASchedule(0, 2, 100, 50.0, 1, 1, &s);
  DecreaseTemperature(&s);
  EXPECT_EQ(s.Temperature, 50.0);
}

}  // namespace
