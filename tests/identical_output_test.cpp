// The fast paths of the search and of the GLA engine must not change any result: for a fixed seed
// tovek and gla write the same codebook, the same partitioning and the same progress lines as the
// plain code did.  The fingerprints below (FNV-1a, 64 bits) were taken from the outputs of the
// plain code before its hot paths were optimised; a failure prints the fingerprint now produced.
// The tovek codebooks were taken again when their code-vector frequencies became those of the
// final partition: their vectors, names and other header values, the partitionings and the
// progress lines are those of the plain code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"
#include "tovek.h"

namespace {

using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;

const std::string kSample = std::string(VQ_DATA_DIR) + "/sample.ts";

uint64_t Fingerprint(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Hex(uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The output from the first line that starts with `marker` on: the banner and the file names
// before it are not results.
std::string From(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? text : text.substr(at);
}

int64_t FixedClock() {
  return 1;
}
int64_t NoProcessId() {
  return 0;
}

// tovek in a child process with the clock and process id fixed, so that the seed is 1.
RunResult RunTovek(const std::vector<std::string>& arguments, const std::string& folder) {
  return testutil::RunInChild(
      [&] {
        platform::SetWallClockForTesting(FixedClock);
        platform::SetProcessIdForTesting(NoProcessId);
        return testutil::CallWithArguments(
            "tovek", arguments, [](int argc, char** argv) { return TovekMain(argc, argv); });
      },
      folder);
}

struct Expected {
  const char* name;
  std::vector<std::string> options;
  const char* codebook;
  const char* partitioning;
  const char* lines;
};

TEST(IdenticalOutput, TovekSearchIsUnchanged) {
  const Expected cases[] = {
      {"random swap",
       {"-S64", "-N40", "-M1"},
       "ee0ef679068684c2",
       "63b61ac05d8b16a0",
       "1d2ab8dbac04720a"},
      {"tabu swap, 1 GLA iteration",
       {"-S256", "-N25", "-M3", "-G1"},
       "910f10e89d8c07f2",
       "08547abbae4f0a6c",
       "ef394453b61a35f3"},
      {"no swap",
       {"-S32", "-N3", "-M0", "-G5"},
       "5ff4c7ee509f39cd",
       "d5e7a4c1c9f4fed4",
       "04dc368729922da1"},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-P", "-Q4", kSample, "out"});
    const RunResult run = RunTovek(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Hex(Fingerprint(ReadFileBytes(dir.File("out.cb")))), c.codebook);
    EXPECT_EQ(Hex(Fingerprint(ReadFileBytes(dir.File("out.pa")))), c.partitioning);
    EXPECT_EQ(Hex(Fingerprint(From(run.out, "  0: "))), c.lines) << From(run.out, "  0: ");
  }
}

TEST(IdenticalOutput, GlaMethodsAreUnchanged) {
  const Expected cases[] = {
      {"full search", {"-M0"}, "8b683bd8a7380d49", "a0d92549e65ae57b", "fe3c00cf09319708"},
      {"local", {"-M1"}, "8b683bd8a7380d49", "a0d92549e65ae57b", "fe3c00cf09319708"},
      {"Wu", {"-M2"}, "3122560e48c87420", "6ebe3b34af4afe14", "d23bbdcba6a4c626"},
      {"TIE", {"-M3"}, "3122560e48c87420", "6ebe3b34af4afe14", "d23bbdcba6a4c626"},
      {"local TIE", {"-M4"}, "3122560e48c87420", "6ebe3b34af4afe14", "d23bbdcba6a4c626"},
      {"MPS", {"-M5"}, "4b6e3e4d756d156d", "61ed01b0a9f59ecd", "0d753bf4b1deac9b"},
      {"local MPS", {"-M6"}, "6e4cb7c20e557d45", "cd84c5b953ac23a6", "2be0cea4dd83d452"},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-S128", "-R7", "-P", "-Q2", kSample, dir.File("out")});
    const RunResult run = testutil::Run(VQ_GLA_PATH, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Hex(Fingerprint(ReadFileBytes(dir.File("out.cb")))), c.codebook);
    EXPECT_EQ(Hex(Fingerprint(ReadFileBytes(dir.File("out.pa")))), c.partitioning);
    EXPECT_EQ(Hex(Fingerprint(From(run.out, "Iter="))), c.lines) << From(run.out, "Iter=");
  }
}

}  // namespace
