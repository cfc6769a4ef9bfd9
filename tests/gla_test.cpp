#include "gla.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cb.h"
#include "glaengine.h"
#include "memctrl.h"
#include "partition_check.h"
#include "platform.h"
#include "sa.h"

namespace {

using Vectors = std::vector<std::vector<int32_t>>;

void MakeSet(Codebook& set, const Vectors& vectors, const std::vector<int32_t>& freqs,
             int32_t maxValue = 100000) {
  const int32_t dimension = static_cast<int32_t>(vectors[0].size());
  CreateNewTrainingSet(set, static_cast<int32_t>(vectors.size()), dimension, 1, 4, 0, maxValue, 0,
                       "test");
  int32_t total = 0;
  for (std::size_t i = 0; i < vectors.size(); i++) {
    std::memcpy(set.Book[i].Vector, vectors[i].data(), sizeof(int32_t) * dimension);
    set.Book[i].Freq = freqs.empty() ? 1 : freqs[i];
    total += set.Book[i].Freq;
  }
  set.TotalFreq = total;
  CalculateVectorMeans(set);
}

void MakeCodebook(Codebook& codebook, const Codebook& model, const Vectors& vectors) {
  CreateNewCodebook(codebook, static_cast<int32_t>(vectors.size()), model);
  const int32_t dimension = CodebookDimension(model);
  for (std::size_t j = 0; j < vectors.size(); j++) {
    std::memcpy(codebook.Book[j].Vector, vectors[j].data(), sizeof(int32_t) * dimension);
    codebook.Book[j].Freq = 1;
  }
  CalculateVectorMeans(codebook);
}

Vectors VectorsOf(const Codebook& codebook) {
  Vectors out;
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t j = 0; j < codebook.BookSize; j++) {
    out.emplace_back(codebook.Book[j].Vector, codebook.Book[j].Vector + dimension);
  }
  return out;
}

// Every test leaves the engine's state record (settings, distance kind, counters) as it found
// it, whatever it sets or runs.
class GLAEngineTest : public ::testing::Test {
 private:
  const glaengine::EngineState saved_ = glaengine::Engine;

 protected:
  ~GLAEngineTest() override { glaengine::Engine = saved_; }
};
class TieRuleTest : public GLAEngineTest {};
class GLAStopTest : public GLAEngineTest {};
class GLATest : public GLAEngineTest {};
class GLASnapTest : public GLAEngineTest {};
class BallTest : public GLAEngineTest {};
class SearchPiecesTest : public GLAEngineTest {};
class GLADeathTest : public GLAEngineTest {};
class BallDeathTest : public GLAEngineTest {};

struct Outcome {
  Vectors code;
  std::vector<int32_t> freq;
  std::vector<int32_t> map;
  int32_t iterations = -1;
  double start = -1;
  double end = -1;
  double evaluated = -2;  // AverageErrorForSolution of the result
};

void Collect(const Codebook& ts, const Codebook& cb, const Partitioning& p, Outcome& out) {
  out.code = VectorsOf(cb);
  for (int32_t j = 0; j < cb.BookSize; j++) out.freq.push_back(cb.Book[j].Freq);
  out.map.assign(p.Map, p.Map + p.TrainingSetSize);
  out.evaluated = AverageErrorForSolution(ts, cb, p, 0);
}

int64_t Squared(const int32_t* a, const int32_t* b, int32_t dimension) {
  int64_t s = 0;
  for (int32_t k = 0; k < dimension; k++) {
    const int64_t d = static_cast<int64_t>(a[k]) - b[k];
    s += d * d;
  }
  return s;
}

// Textbook GLA: exhaustive nearest search (the current code vector wins ties, then the lowest
// index), centroids, refill of empty partitions; stops at the first iteration without
// improvement or at the limit.  A code vector's frequency is that of its final partition.
Outcome ReferenceGLA(const Codebook& ts, const Codebook& initial, int32_t maxIterations) {
  Codebook cb;
  CreateNewCodebook(cb, initial.BookSize, ts);
  CopyCodebook(initial, cb);
  Partitioning p;
  CreateNewPartitioning(p, ts, cb.BookSize);
  const int32_t dimension = CodebookDimension(ts);
  auto step = [&]() {
    int64_t error = 0;
    for (int32_t i = 0; i < ts.BookSize; i++) {
      int32_t best = p.Map[i];
      int64_t bestDistance = Squared(cb.Book[best].Vector, ts.Book[i].Vector, dimension);
      for (int32_t j = 0; j < cb.BookSize; j++) {
        const int64_t d = Squared(cb.Book[j].Vector, ts.Book[i].Vector, dimension);
        if (d < bestDistance) {
          bestDistance = d;
          best = j;
        }
      }
      if (best != p.Map[i]) ChangePartition(ts, p, best, i);
      error += bestDistance * ts.Book[i].Freq;
    }
    return error;
  };
  Outcome out;
  int64_t previous = INT64_MAX;
  int64_t current = step();
  const int64_t first = current;
  out.iterations = 0;
  while (current < previous && out.iterations < maxIterations) {
    GenerateOptimalCodebook(ts, cb, p);
    FillEmptyPartitions(ts, cb, p);
    previous = current;
    current = step();
    out.iterations++;
  }
  for (int32_t j = 0; j < cb.BookSize; j++) cb.Book[j].Freq = p.PartitionSums[j].Freq;
  const double n = static_cast<double>(dimension) * ts.TotalFreq;
  out.start = static_cast<double>(first) / n;
  out.end = static_cast<double>(current) / n;
  Collect(ts, cb, p, out);
  FreeCodebook(cb);
  FreePartitioning(p);
  return out;
}

Outcome RunEngine(const Codebook& ts, const Codebook& initial, int32_t method, int32_t pds,
                  int32_t useCurrent, int32_t maxIterations, int32_t quiet = 0) {
  Codebook cb;
  CreateNewCodebook(cb, initial.BookSize, ts);
  CopyCodebook(initial, cb);
  Partitioning p;
  CreateNewPartitioning(p, ts, cb.BookSize);
  SetGLAParameters(quiet, method, pds, useCurrent, 0, 0);
  Outcome out;
  GLA(ts, cb, nullptr, &p, maxIterations, out.start, out.end, out.iterations);
  EXPECT_TRUE(PartitioningIsConsistent(ts, p));
  Collect(ts, cb, p, out);
  FreeCodebook(cb);
  FreePartitioning(p);
  return out;
}

void ExpectSameOutcome(const Outcome& actual, const Outcome& expected, const std::string& label) {
  EXPECT_EQ(actual.iterations, expected.iterations) << label;
  EXPECT_EQ(actual.map, expected.map) << label;
  EXPECT_EQ(actual.code, expected.code) << label;
  EXPECT_EQ(actual.freq, expected.freq) << label;
  EXPECT_EQ(actual.start, expected.start) << label;
  EXPECT_EQ(actual.end, expected.end) << label;
  EXPECT_DOUBLE_EQ(actual.end, actual.evaluated) << label;
}

// Random vectors with a wide value range, so that equal distances (ties) do not occur.
Vectors RandomVectors(std::mt19937& random, int count, int dimension, int low, int high) {
  std::uniform_int_distribution<int32_t> element(low, high);
  Vectors out(count, std::vector<int32_t>(dimension));
  for (auto& v : out) {
    for (auto& e : v) e = element(random);
  }
  return out;
}

struct Shape {
  const char* name;
  int trainingVectors;
  int codeVectors;     // taken from the training set
  int farCodeVectors;  // extra code vectors far from all data (empty partitions)
  // The far code vectors are all equal.  Being far, none is ever a nearest code vector, so the
  // duplicates cause no ties; they are emptied and refilled.
  bool duplicateFar;
  int32_t maxIterations;
};

void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.name;
}

class VariantsAgreeTest : public GLAEngineTest, public ::testing::WithParamInterface<Shape> {};

// The property that matters most: from the same data and initial codebook, every variant, with
// and without partial distance search, reaches exactly what a textbook GLA reaches.
TEST_P(VariantsAgreeTest, SameResultAsTextbookGLA) {
  const Shape shape = GetParam();
  std::mt19937 random(20261222u + shape.trainingVectors + shape.codeVectors);
  const int dimension = 5;
  Codebook ts;
  std::uniform_int_distribution<int32_t> freq(1, 4);
  std::vector<int32_t> freqs(shape.trainingVectors);
  for (auto& f : freqs) f = freq(random);
  MakeSet(ts, RandomVectors(random, shape.trainingVectors, dimension, 0, 20000), freqs);

  Vectors initial;
  for (int j = 0; j < shape.codeVectors; j++) initial.push_back(VectorsOf(ts)[j * 3 % ts.BookSize]);
  const Vectors far = RandomVectors(random, shape.farCodeVectors, dimension, 90000, 99000);
  for (int j = 0; j < shape.farCodeVectors; j++) {
    initial.insert(initial.begin() + 1 + 2 * j % initial.size(),
                   shape.duplicateFar ? far[0] : far[j]);
  }
  Codebook cb;
  MakeCodebook(cb, ts, initial);

  const Outcome reference = ReferenceGLA(ts, cb, shape.maxIterations);
  EXPECT_GT(reference.iterations, 1);
  for (int32_t method = 0; method < kGLAMethodCount; method++) {
    for (int32_t pds = 0; pds <= 1; pds++) {
      ExpectSameOutcome(RunEngine(ts, cb, method, pds, 1, shape.maxIterations), reference,
                        "method " + std::to_string(method) + " pds " + std::to_string(pds));
    }
  }
  // The variants that do not need current distances also agree without them.
  for (int32_t method : {0, 2, 5}) {
    ExpectSameOutcome(RunEngine(ts, cb, method, 1, 0, shape.maxIterations), reference,
                      "method " + std::to_string(method) + " without current distances");
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

INSTANTIATE_TEST_SUITE_P(Shapes, VariantsAgreeTest,
                         ::testing::Values(Shape{"small", 120, 6, 0, false, 1000},
                                           Shape{"large", 400, 130, 0, false, 1000},
                                           Shape{"emptyPartitions", 300, 20, 6, false, 1000},
                                           Shape{"duplicates", 300, 20, 4, true, 1000},
                                           Shape{"limited", 400, 40, 0, false, 3}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

// ---- Ties ------------------------------------------------------------------------------------

// One partition step of a method after a centroid step that moved the code vectors `changed`
// (all others stayed): the engine's own workspace, prepared as the frame prepares it, with every
// training vector i in partition current[i] at its exact current distance.  Gives the new map.
std::vector<int32_t> LaterPartitionStep(const Codebook& ts, const Codebook& cb,
                                        const std::vector<int32_t>& current,
                                        const std::vector<int32_t>& changed, int32_t method,
                                        int32_t pds) {
  SetGLAParameters(0, method, pds, 1, 0, 0);
  Partitioning p;
  CreateNewPartitioning(p, ts, cb.BookSize);
  for (int32_t i = 0; i < ts.BookSize; i++) {
    if (current[i] != 0) ChangePartition(ts, p, current[i], i);
  }
  Partitioning* inUse = nullptr;
  glaengine::GLAWorkspace workspace;
  glaengine::InitializeGeneral(ts, cb, &p, inUse, workspace);
  const glaengine::Variant& variant = *glaengine::VariantOf(method);
  variant.Prepare(cb, workspace, 1);
  const int32_t dimension = CodebookDimension(ts);
  for (int32_t i = 0; i < ts.BookSize; i++) {
    workspace.CurrentDistance[i] =
        Squared(cb.Book[current[i]].Vector, ts.Book[i].Vector, dimension);
  }
  if (workspace.ChangeSet != nullptr) {
    glaengine::ChangeSetClear(*workspace.ChangeSet);
    for (int32_t j : changed) glaengine::ChangeSetAdd(*workspace.ChangeSet, j);
  }
  variant.Prepare(cb, workspace, 0);
  variant.Step(ts, cb, nullptr, p, workspace, 0);
  std::vector<int32_t> map(p.Map, p.Map + p.TrainingSetSize);
  glaengine::ShutDownGeneral(cb, &p, inUse, workspace);
  FreePartitioning(p);
  return map;
}

// Ties everywhere: code vectors on a 3 x 3 lattice of spacing 4, training vectors (each twice) at
// the centres of its squares (4 code vectors equally near), at midpoints of its edges (2), on its
// points (distance 0) and next to them (1 nearest).  The centre code vector 4 stayed in place and
// holds the square centres; the others moved (their vectors are at their old distances).  The tie
// rule, against a plain scan of all code vectors: the current code vector wins ties (every method
// but MPS, which starts from the code vector of the nearest sum), then the lowest index (full and
// local search); every method finds a nearest code vector.
TEST_F(TieRuleTest, TiesFollowTheTieRuleInEveryMethod) {
  Vectors codes;
  for (int32_t a = 0; a < 3; a++) {
    for (int32_t b = 0; b < 3; b++) codes.push_back({4 * a, 4 * b});
  }
  Vectors vectors;
  std::vector<int32_t> current;
  auto add = [&](std::vector<int32_t> v, int32_t c) {
    for (int copy = 0; copy < 2; copy++) {
      vectors.push_back(v);
      current.push_back(c);
    }
  };
  for (int32_t a : {2, 6}) {
    for (int32_t b : {2, 6}) add({a, b}, 4);  // square centres
  }
  for (int32_t j = 0; j < 9; j++) {
    const int32_t far = j < 4 ? 8 : 0;
    add({codes[j][0], codes[j][1]}, far);
    add({codes[j][0] + 1, codes[j][1]}, far);
    if (codes[j][0] < 8) add({codes[j][0] + 2, codes[j][1]}, far);  // edge midpoint
  }
  Codebook ts, cb;
  MakeSet(ts, vectors, {}, 100);
  MakeCodebook(cb, ts, codes);
  const std::vector<int32_t> changed = {0, 1, 2, 3, 5, 6, 7, 8};

  const int32_t dimension = 2;
  std::vector<int32_t> rule(ts.BookSize);
  std::vector<int64_t> nearest(ts.BookSize);
  for (int32_t i = 0; i < ts.BookSize; i++) {
    rule[i] = current[i];
    nearest[i] = Squared(cb.Book[current[i]].Vector, ts.Book[i].Vector, dimension);
    for (int32_t j = 0; j < cb.BookSize; j++) {
      const int64_t d = Squared(cb.Book[j].Vector, ts.Book[i].Vector, dimension);
      if (d < nearest[i]) {
        nearest[i] = d;
        rule[i] = j;
      }
    }
  }
  for (int32_t method = 0; method < kGLAMethodCount; method++) {
    for (int32_t pds = 0; pds <= 1; pds++) {
      const std::vector<int32_t> map = LaterPartitionStep(ts, cb, current, changed, method, pds);
      for (int32_t i = 0; i < ts.BookSize; i++) {
        const std::string label = "method " + std::to_string(method) + " pds " +
                                  std::to_string(pds) + " vector " + std::to_string(i);
        EXPECT_EQ(Squared(cb.Book[map[i]].Vector, ts.Book[i].Vector, dimension), nearest[i])
            << label;
        const bool currentIsNearest = rule[i] == current[i];
        if (method <= 1 || (currentIsNearest && method != 5)) {
          EXPECT_EQ(map[i], rule[i]) << label;
        }
      }
    }
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

// A keyboard that presses Esc, or a Ctrl-C that arrives, at a chosen poll of the engine.
int enginePolls = 0;
int escAtPoll = -1;
int interruptAtPoll = -1;
int ScriptedStop() {
  ++enginePolls;
  if (enginePolls == interruptAtPoll) std::raise(SIGINT);
  return enginePolls == escAtPoll ? 27 : -1;
}

// The engine polls after every partition step (poll k follows iteration k - 1), and a stop ends
// the run there: the result is exactly that of a textbook run limited to k - 1 iterations,
// frequencies included.  A Ctrl-C that arrives during poll k is seen at poll k + 1.
TEST_F(GLAStopTest, EscOrCtrlCEndsTheRunAfterTheIterationInProgress) {
  std::mt19937 random(4242u);
  Codebook ts;
  MakeSet(ts, RandomVectors(random, 400, 5, 0, 20000), {});
  Vectors initial;
  for (int j = 0; j < 40; j++) initial.push_back(VectorsOf(ts)[j * 7]);
  Codebook cb;
  MakeCodebook(cb, ts, initial);
  struct Case {
    int esc;
    int interrupt;
    int32_t iterations;  // of the run stopped there
  };
  std::vector<Outcome> reference;
  for (int32_t limit = 0; limit <= 3; limit++) reference.push_back(ReferenceGLA(ts, cb, limit));
  platform::SetKeyPollForTesting(ScriptedStop);
  for (const Case c : {Case{1, -1, 0}, Case{2, -1, 1}, Case{4, -1, 3}, Case{-1, 2, 2}}) {
    for (int32_t method = 0; method < kGLAMethodCount; method++) {
      const std::string label = "esc " + std::to_string(c.esc) + " interrupt " +
                                std::to_string(c.interrupt) + " method " + std::to_string(method);
      enginePolls = 0;
      escAtPoll = c.esc;
      interruptAtPoll = c.interrupt;
      const Outcome stopped = RunEngine(ts, cb, method, 1, 1, 1000);
      ExpectSameOutcome(stopped, reference[c.iterations], label);
    }
  }
  platform::SetKeyPollForTesting(nullptr);
  FreeCodebook(cb);
  FreeCodebook(ts);
}

TEST_F(GLATest, OneCodeVectorTakesEverything) {
  Codebook ts, cb;
  MakeSet(ts, {{0, 0}, {4, 2}, {10, 6}}, {1, 1, 2});
  MakeCodebook(cb, ts, {{50, 50}});
  for (int32_t method = 0; method < kGLAMethodCount; method++) {
    const Outcome out = RunEngine(ts, cb, method, 1, 1, 100);
    EXPECT_EQ(out.code, (Vectors{{6, 4}})) << method;  // (24/4, 14/4) rounded
    EXPECT_EQ(out.freq, (std::vector<int32_t>{4})) << method;
    EXPECT_EQ(out.iterations, 2) << method;
    EXPECT_DOUBLE_EQ(out.end, out.evaluated) << method;
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

class EngineOutputTest : public GLAEngineTest {
 protected:
  void SetUp() override {
    glaengine::Engine.Counters = glaengine::WorkCounters{};
    // Worked by hand below.
    MakeSet(ts_, {{0, 0}, {10, 0}, {0, 10}}, {1, 1, 2}, 1000);
    MakeCodebook(cb_, ts_, {{0, 0}, {10, 10}});
  }
  void TearDown() override {
    FreeCodebook(cb_);
    FreeCodebook(ts_);
  }
  void ResetCodebook() {
    FreeCodebook(cb_);
    MakeCodebook(cb_, ts_, {{0, 0}, {10, 10}});
  }
  std::string Run(int32_t quiet, int32_t method, int32_t maxIterations, SASchedule* schedule,
                  int32_t pds = 0) {
    SetGLAParameters(quiet, method, pds, 1, 0, 0);
    ::testing::internal::CaptureStdout();
    GLA(ts_, cb_, schedule, nullptr, maxIterations, start_, end_, iterations_);
    return ::testing::internal::GetCapturedStdout();
  }
  Codebook ts_, cb_;
  double start_ = -1, end_ = -1;
  int32_t iterations_ = -1;
};

// Iteration 0: all vectors start in partition 0, ERR = (0 + 100 + 2 x 100) / 8.  Iteration 1:
// centroid (3, 5), partition 1 refilled with (10, 0), partition 0 becomes (0, 7); ERR = 67 / 8.
// Iteration 2 changes nothing.  Every partition step costs 3 current distances and 2 searches
// of one distance, and one search ends early on a zero distance.
TEST_F(EngineOutputTest, StatisticsLinesAtQuietLevel3) {
  const std::string out = Run(3, 0, 100, nullptr);
  EXPECT_EQ(out,
            "Iter=   0 ERR=   37.5000 dERR= 9999.9999 Mc/Nc/Nn/Nr=   2    4    0    0 "
            "#d=       5      10  2.00       5      10  2.00       1 \n"
            "Iter=   1 ERR=    8.3750 dERR=   29.1250 Mc/Nc/Nn/Nr=   2    4    0    0 "
            "#d=       5      10  2.00      10      20  2.00       1 \n"
            "Iter=   2 ERR=    8.3750 dERR=    0.0000 Mc/Nc/Nn/Nr=   0    0    0    0 "
            "#d=       5      10  2.00      15      30  2.00       1 \n"
            "Total #d=      15 #sq=      30 avg=  2.00\n");
  EXPECT_EQ(iterations_, 2);
  EXPECT_DOUBLE_EQ(start_, 37.5);
  EXPECT_DOUBLE_EQ(end_, 8.375);
  EXPECT_EQ(VectorsOf(cb_), (Vectors{{0, 7}, {10, 0}}));
}

TEST_F(EngineOutputTest, QuietLevels) {
  EXPECT_EQ(Run(1, 0, 100, nullptr), "");
  ResetCodebook();
  EXPECT_EQ(Run(2, 0, 100, nullptr),
            "Iter=   0 ERR=   37.5000 dERR= 9999.9999 \n"
            "Iter=   1 ERR=    8.3750 dERR=   29.1250 \n"
            "Iter=   2 ERR=    8.3750 dERR=    0.0000 \n");
}

// Wu's traces come before the line of their iteration.  Vector (0, 0) equals its code vector:
// empty ball.  (10, 0) at 100 from (0, 0): the ball of 400 holds (10, 10) at 200, examined, not
// nearer.
TEST_F(EngineOutputTest, WuTracesAtQuietLevels4And5) {
  const std::string level4 = Run(4, 2, 0 + 1, nullptr);
  EXPECT_EQ(level4.substr(0, level4.find("Iter=")),
            "Bt/t=   0   0 Intersecs=   0\n"
            "Bt/t=   1   0 Intersecs=   1\n"
            "Bt/t=   1   0 Intersecs=   1\n");
  ResetCodebook();
  const std::string level5 = Run(5, 2, 1, nullptr);
  EXPECT_EQ(level5.substr(0, level5.find("Iter=")),
            "Bt/t=   0   0 Intersecs=   0\n"
            "Bt/t=   1   0 Ssize/t/Bk/k=   1   0   1   1\nIntersecs=   1\n"
            "Bt/t=   1   0 Ssize/t/Bk/k=   1   0   1   1\nIntersecs=   1\n");
}

TEST_F(EngineOutputTest, ZeroIterationsOnlyPrintTheTotal) {
  EXPECT_EQ(Run(3, 0, 0, nullptr), "Total #d=       0 #sq=       0 avg=  0.00\n");
  EXPECT_EQ(iterations_, -1);
  EXPECT_EQ(start_, -1);
  EXPECT_EQ(VectorsOf(cb_), (Vectors{{0, 0}, {10, 10}}));
  const MemoryCounters before = GetMemoryCounters();
  Run(0, 0, -5, nullptr);
  EXPECT_EQ(GetMemoryCounters().nallocated, before.nallocated);
}

// While the noise is warm the run goes on past the limit; a schedule without noise type 0 only
// clamps, so the run is the same as without noise but longer.
TEST_F(EngineOutputTest, WarmNoiseExtendsTheRun) {
  SASchedule schedule;
  InitializeSASchedule(1, 0, 1.0, 3.0, 1, 0, &schedule);
  const std::string out = Run(2, 0, 1, &schedule);
  EXPECT_EQ(iterations_, 3);  // temperatures 3, 2, 1 keep it going; at 0 the limit applies
  EXPECT_EQ(schedule.Temperature, 0.0);
  EXPECT_NE(out.find("Iter=   0 ERR=   37.5000 dERR= 9999.9999  temper.=   3.0000 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Iter=   3 ERR=    8.3750 dERR=    0.0000  temper.=   0.0000 \n"),
            std::string::npos)
      << out;
}

TEST_F(EngineOutputTest, NoisyTrainingVectorsRunToTheEnd) {
  SASchedule schedule;
  InitializeSASchedule(0, 1, 2000, 4.0, 1, 1, &schedule);
  for (int32_t method = 0; method < kGLAMethodCount; method++) {
    ResetCodebook();
    schedule.Temperature = 4.0;
    Run(0, method, 2, &schedule);
    EXPECT_LT(schedule.Temperature, 0.5);
    EXPECT_EQ(iterations_, 10) << method;  // 4 x 0.8^9 >= 0.5 > 4 x 0.8^10
  }
}

TEST_F(GLASnapTest, CodeVectorsBecomeMembersAndAnEmptyPartitionKeepsItsVector) {
  Codebook ts, cb;
  MakeSet(ts, {{0, 0}, {10, 0}, {3, 1}}, {});
  MakeCodebook(cb, ts, {{1, 0}, {9, 0}, {100, 100}, {200, 200}});
  Partitioning p;
  CreateNewPartitioning(p, ts, cb.BookSize);
  SetGLAParameters(0, 0, 1, 1, 1, 0);
  double start, end;
  int32_t iterations;
  GLA(ts, cb, nullptr, &p, 5, start, end, iterations);
  EXPECT_EQ(VectorsOf(cb), (Vectors{{0, 0}, {10, 0}, {0, 0}, {3, 1}}));
  EXPECT_EQ(iterations, 2);
  const Vectors members = VectorsOf(ts);
  for (int32_t j = 0; j < cb.BookSize; j++) {
    if (p.PartitionSums[j].Freq == 0) {
      EXPECT_EQ(cb.Book[j].Freq, 0) << j;  // kept, not a copy of some training vector
    } else {
      const std::vector<int32_t> v(cb.Book[j].Vector, cb.Book[j].Vector + 2);
      EXPECT_NE(std::find(members.begin(), members.end(), v), members.end()) << j;
    }
  }
  FreePartitioning(p);
  FreeCodebook(cb);
  FreeCodebook(ts);
}

// ---- Pieces of the searches ------------------------------------------------------------------

TEST_F(BallTest, BoundaryAndSaturation) {
  // Distances from code vector 0 to codes 0..4, then the sentinel column.
  const int64_t row[] = {0, 3, 4, 8, 8, MAXDIST};
  const int32_t list[] = {0, 1, 2, 3, 4, 5};
  struct Case {
    int64_t dist;
    int32_t expected;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1} /* 4 is not inside 4 x 1 */, Case{2, 2}, Case{3, 4},
                       Case{MAXDIST / 4, 4}, Case{MAXDIST / 4 + 1, 4}, Case{MAXDIST, 4}}) {
    EXPECT_EQ(glaengine::LastInsideBall(row, list, 0, 5, c.dist), c.expected) << c.dist;
  }
  const int64_t row2[] = {0, 1, 5, 9, MAXDIST};
  const int32_t list2[] = {0, 1, 2, 3, 4};
  EXPECT_EQ(glaengine::LastInsideBall(row2, list2, 0, 4, 2), 2);  // 5 < 8 <= 9
  EXPECT_EQ(glaengine::FourTimes(MAXDIST / 4), MAXDIST / 4 * 4);
  EXPECT_EQ(glaengine::FourTimes(MAXDIST / 4 + 1), MAXDIST);
}

// The ball's invariants are assertions, checked in builds without NDEBUG.
#ifndef NDEBUG
TEST_F(BallDeathTest, UnsortedRowFailsTheAssertion) {
  const int64_t row[] = {9, 3, 4, MAXDIST};
  const int32_t list[] = {0, 1, 2, 3};
  EXPECT_DEATH(glaengine::LastInsideBall(row, list, 0, 3, 1),
               "row\\[sortedCodes\\[start\\]\\] < limit");
}
#endif

TEST_F(SearchPiecesTest, TIEWalkStopsAtTheLimitOrTheSentinel) {
  Codebook ts, cb;
  MakeSet(ts, {{0}}, {});
  MakeCodebook(cb, ts, {{0}, {5}, {6}, {7}});
  SetGLAParameters(0, 3, 0, 1, 0, 0);
  glaengine::Engine.Distance = glaengine::DistanceKind::kFull;
  const int64_t row[] = {0, 25, 36, 49, MAXDIST};  // distances from code vector 0
  const int32_t R[] = {0, 1, 2, 3, 4};
  const int32_t vector[] = {3};
  struct Case {
    int64_t x;
    int64_t calls;
    int32_t best;
  };
  // The vector (3) is at 9 from its code vector (0) and at 4 from (5).  x = 36 examines code 1
  // only (36 is not below 36), x = 37 codes 1 and 2, a huge x walks on to the sentinel.
  for (const Case c : {Case{25, 0, 0}, Case{36, 1, 1}, Case{37, 2, 1}, Case{MAXDIST, 3, 1}}) {
    glaengine::Engine.Counters.Distances = 0;
    int32_t best = 0;
    int64_t d = 9;
    glaengine::TIEWalk(vector, cb, row, R, 1, c.x, best, d);
    EXPECT_EQ(glaengine::Engine.Counters.Distances, c.calls) << c.x;
    EXPECT_EQ(best, c.best) << c.x;
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

TEST_F(SearchPiecesTest, MPSStartPosition) {
  const int64_t sums[] = {10, 0, 20, 30};
  const int32_t order[] = {1, 0, 2, 3};  // sums 0, 10, 20, 30
  struct Case {
    int64_t s;
    int32_t expected;
  };
  for (const Case c : {Case{-7, 0}, Case{0, 0}, Case{4, 0}, Case{5, 1} /* halfway: hi */,
                       Case{6, 1}, Case{15, 2}, Case{25, 3}, Case{99, 3}}) {
    EXPECT_EQ(glaengine::MPSStartPosition(sums, order, 4, c.s), c.expected) << c.s;
  }
  EXPECT_EQ(glaengine::MPSStartPosition(sums, order, 1, 50), 0);
  EXPECT_EQ(glaengine::MPSStartPosition(sums, order, 2, 5), 1);
}

TEST_F(SearchPiecesTest, FullSearchCountsTheCodeVectorsSavedByAZeroDistance) {
  Codebook ts, cb;
  MakeSet(ts, {{5, 5}}, {});
  MakeCodebook(cb, ts, {{1, 1}, {5, 5}, {2, 2}, {3, 3}, {5, 5}});
  glaengine::GLAWorkspace workspace{};
  int64_t current = 0;
  workspace.CurrentDistance = &current;
  glaengine::Engine.Distance = glaengine::DistanceKind::kPartial;
  struct Case {
    int32_t useCurrent;
    int32_t start;
    int64_t startDistance;
    int32_t best;
    int64_t saved;
  };
  // Plain scan: finds code 1 at index 1, skips 2, 3, 4.  Seeded from 3 (distance 8): finds 1, the
  // scan then skips 2 and 4 (3 is left out anyway).  Seeded from 4 (distance 0): skips 0..3.
  for (const Case c :
       {Case{0, 0, 0, 1, 3}, Case{1, 3, 8, 1, 2}, Case{1, 4, 0, 4, 4}, Case{1, 0, 32, 1, 3}}) {
    SetGLAParameters(0, 0, 1, c.useCurrent, 0, 0);
    glaengine::Engine.Counters.SavedByZero = 0;
    current = c.startDistance;
    EXPECT_EQ(glaengine::FindNearestVectorInCB(ts.Book[0].Vector, 0, cb, c.start, workspace),
              c.best);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(glaengine::Engine.Counters.SavedByZero, c.saved) << c.start;
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

// Squares of 33-bit differences are exact; sums that would leave the int64 range saturate.
TEST_F(SearchPiecesTest, DistancesOfExtremeElementsDoNotWrap) {
  const int32_t big[] = {2147483647, 2147483647, 2147483647};
  const int32_t small[] = {-2147483648, 0, 0};
  const int32_t zero[] = {0, 0, 0};
  const int64_t square = int64_t{2147483647} * 2147483647;
  using glaengine::Distance;
  for (auto kind : {glaengine::DistanceKind::kFull, glaengine::DistanceKind::kPartial}) {
    glaengine::Engine.Distance = kind;
    EXPECT_EQ(Distance(big, zero, 1, MAXDIST), square);
    EXPECT_EQ(Distance(zero, big, 2, MAXDIST), 2 * square);  // just below 2^63 - 1
    EXPECT_EQ(Distance(big, zero, 3, MAXDIST), MAXDIST);     // 3 x square is not
    EXPECT_EQ(Distance(big, small, 1, MAXDIST), MAXDIST);    // (2^32 - 1)^2
  }
  glaengine::Engine.Counters.Elements = 0;
  EXPECT_EQ(Distance(zero, big, 3, square), square);  // stops at once
  EXPECT_EQ(glaengine::Engine.Counters.Elements, 1);
}

// After a centroid step only the entries of changed code vectors are recomputed, each pair once.
TEST_F(SearchPiecesTest, ChangedRowsOfTheCodeDistanceTable) {
  Codebook ts, cb;
  MakeSet(ts, {{0, 0}}, {});
  MakeCodebook(cb, ts, {{0, 0}, {1, 2}, {5, 5}, {3, 0}, {9, 1}, {4, 4}});
  const int32_t n = cb.BookSize;
  SetGLAParameters(0, 4, 0, 1, 0, 0);
  glaengine::Engine.Distance = glaengine::DistanceKind::kFull;
  std::vector<std::vector<int64_t>> storage(n, std::vector<int64_t>(n + 1, -1));
  std::vector<int64_t*> table;
  for (auto& row : storage) table.push_back(row.data());
  int32_t member[6] = {0, 0, 0, 0, 0, 0};
  int32_t list[6];
  glaengine::ChangeSet set{member, list, 0, n};
  for (int32_t j : {1, 3, 4}) glaengine::ChangeSetAdd(set, j);
  glaengine::Engine.Counters.Distances = 0;
  glaengine::DistanceMatrixCalculateChanged(cb, table.data(), set);
  EXPECT_EQ(glaengine::Engine.Counters.Distances,
            3 * 3 + 3);  // 3 members x 3 others, 3 member pairs
  for (int32_t a = 0; a < n; a++) {
    for (int32_t b = 0; b <= n; b++) {
      const bool updated = a != b && b < n && (member[a] == 1 || member[b] == 1);
      const int64_t expected = updated ? Squared(cb.Book[a].Vector, cb.Book[b].Vector, 2) : -1;
      EXPECT_EQ(storage[a][b], expected) << a << "," << b;
    }
  }
  FreeCodebook(cb);
  FreeCodebook(ts);
}

TEST_F(GLADeathTest, ChangeSetAccessIsChecked) {
  int32_t member[2] = {0, 0};
  int32_t list[2];
  glaengine::ChangeSet set{member, list, 0, 2};
  glaengine::ChangeSetAdd(set, 1);
  EXPECT_EQ(glaengine::ChangeSetAt(set, 0), 1);
  EXPECT_EXIT(glaengine::ChangeSetAt(set, 1), testing::ExitedWithCode(255),
              "Index \\(1\\) out of CHANGESET size \\(1\\)");
}

TEST_F(GLADeathTest, RefusedSettings) {
  Codebook ts, cb;
  MakeSet(ts, {{0, 0}, {10, 0}}, {});
  MakeCodebook(cb, ts, {{0, 0}, {10, 10}});
  double s, e;
  int32_t it;
  for (int32_t method : {1, 3, 4, 6}) {
    SetGLAParameters(0, method, 1, 0, 0, 0);
    EXPECT_EXIT(GLA(ts, cb, nullptr, nullptr, 10, s, e, it), testing::ExitedWithCode(255),
                "ERROR: GLA method " + std::to_string(method) + " needs current distances");
  }
  SetGLAParameters(0, 0, 1, 1, 0, 0);
  SASchedule schedule;
  InitializeSASchedule(0, 2, 100, 5.0, 1, 0, &schedule);
  EXPECT_EXIT(GLA(ts, cb, &schedule, nullptr, 10, s, e, it), testing::ExitedWithCode(255),
              "ERROR: The noise schedule never cools down");
  InitializeSASchedule(0, 0, 0.0, 5.0, 0, 1, &schedule);
  EXPECT_EXIT(GLA(ts, cb, &schedule, nullptr, 10, s, e, it), testing::ExitedWithCode(255),
              "ERROR: The noise schedule never cools down");
  SetGLAParameters(0, 0, 2, 1, 0, 0);
  EXPECT_EXIT(GLA(ts, cb, nullptr, nullptr, 10, s, e, it), testing::ExitedWithCode(255),
              "Unknown UsePDS=2");
  // An unknown method is found only after the workspace is built, before any partition step.
  SetGLAParameters(2, 7, 1, 1, 0, 0);
  EXPECT_EXIT({ GLA(ts, cb, nullptr, nullptr, 10, s, e, it); }, testing::ExitedWithCode(255),
              "Unknown GLAMethod=7");
  FreeCodebook(cb);
  FreeCodebook(ts);
}

}  // namespace
