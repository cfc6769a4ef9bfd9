// tovek -I2 and -I3, the fast starts for large sets, give the same files and printed lines with
// -J1 and -J3 (each run in a child process of its own).
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"
#include "tovek.h"

namespace {

int64_t FixedClock() {
  return 1000000;
}
int64_t FixedProcessId() {
  return 4242;
}

struct TovekRun {
  testutil::RunResult run;
  std::string codebook;
  std::string partitioning;
};

TovekRun RunTovek(std::vector<std::string> args, int threads) {
  testutil::TempDir dir;
  testutil::WriteFileBytes(dir.File("t.ts"),
                           testutil::ReadFileBytes(std::string(VQ_DATA_DIR) + "/sample.ts"));
  args.push_back("-J" + std::to_string(threads));
  TovekRun result;
  result.run = testutil::RunInChild(
      [&] {
        platform::SetWallClockForTesting(FixedClock);
        platform::SetProcessIdForTesting(FixedProcessId);
        return testutil::CallWithArguments(
            "tovek", args, [](int argc, char** argv) { return TovekMain(argc, argv); });
      },
      dir.path());
  result.codebook = testutil::ReadFileBytes(dir.File("o.cb"));
  result.partitioning = testutil::ReadFileBytes(dir.File("o.pa"));
  return result;
}

// The printed lines without their elapsed times and the thread count.
std::string WithoutTimes(const std::string& out) {
  const std::string lines = std::regex_replace(out, std::regex("Number of threads *= [0-9]+"), "");
  return std::regex_replace(lines, std::regex("[0-9]+:[0-9][0-9]:[0-9][0-9]"), "T");
}

TEST(FastStartProgramTest, TovekFastStartGivesTheSameFilesOnEveryThreadCount) {
  // 16384 vectors: a sample of 256 x 8 entries; with -R0 the seed is the fixed clock's.
  const struct {
    const char* start;
    const char* swap;
    const char* method;
  } cases[] = {{"-I2", "-M1", "Sampled spread+LS"},
               {"-I2", "-M4", "Sampled spread+LS"},
               {"-I3", "-M4", "Greedy sampled spread+LS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.swap);
    const std::vector<std::string> args = {"t", "o", "-S8", "-N12", c.start, c.swap, "-R9", "-P"};
    const TovekRun one = RunTovek(args, 1);
    const TovekRun many = RunTovek(args, 3);
    ASSERT_EQ(one.run.status, 0) << one.run.err;
    ASSERT_EQ(many.run.status, 0) << many.run.err;
    EXPECT_NE(one.run.out.find(std::string("Initial codebook          = ") + (c.start + 2)),
              std::string::npos)
        << one.run.out;
    EXPECT_NE(one.codebook.find(c.method), std::string::npos);
    EXPECT_EQ(many.codebook, one.codebook);
    EXPECT_EQ(many.partitioning, one.partitioning);
    EXPECT_EQ(WithoutTimes(many.run.out), WithoutTimes(one.run.out));
  }
}

}  // namespace
