// Checkpoints of tovek and gla (-Kn): a run killed at random moments, again and again, and then
// run to its end writes the bytes of the run without a break; a stop on Ctrl-C resumes to the
// same bytes for every swap and every GLA method; a checkpoint of other inputs or options is
// refused with one message; -K0 changes nothing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint.h"
#include "glaprog.h"
#include "testutil.h"
#include "tovek.h"

namespace {

using testutil::ListFolder;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

// A training set of `count` 4-dimensional vectors of 1-byte elements around eight centres, with
// frequencies 1 to 3 (a fixed generator, so every test sees the same set).
std::string TrainingSet(int count, uint32_t seed = 7) {
  uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int64_t total = 0;
  std::string records;
  for (int i = 0; i < count; i++) {
    records.push_back('\0');
    const uint32_t centre = next() % 8;
    for (int k = 0; k < 4; k++) {
      records.push_back(static_cast<char>((centre * 29 + k * 61) % 200 + next() % 50));
    }
    const int freq = 1 + static_cast<int>(next() % 3);
    total += freq;
    records.append("\0\0\0", 3);
    records.push_back(static_cast<char>(freq));
  }
  return "VQ TRAINING SET 2.0\n2\n2\n" + std::to_string(count) + "\n" + std::to_string(total) +
         "\n1\n0\n255\n0\n" + std::string(37, '-') + "\n" + records;
}

using Entry = int (*)(int, char**);

int Tovek(int argc, char** argv) {
  return TovekMain(argc, argv);
}

struct Program {
  const char* Name;
  Entry Main;
  std::string Binary;
};

void PrintTo(const Program& program, std::ostream* out) {
  *out << program.Name;
}

std::vector<Program> Programs() {
  std::vector<Program> programs;
#ifdef VQ_TOVEK_PATH
  programs.push_back({"tovek", Tovek, VQ_TOVEK_PATH});
#endif
#ifdef VQ_GLA_PATH
  programs.push_back({"gla", GlaMain, VQ_GLA_PATH});
#endif
  return programs;
}

// Runs the program's entry in a forked child in `folder`; `every` makes every iteration write the
// checkpoint; `onOutput` as in RunOptions.
RunResult RunEntry(const Program& program, const std::vector<std::string>& args,
                   const std::string& folder, bool every,
                   std::function<bool(pid_t, const std::string&)> onOutput = nullptr) {
  testutil::RunOptions options;
  options.workingDir = folder;
  options.onOutput = std::move(onOutput);
  return testutil::RunChild(
      [&] {
        CheckpointEveryIterationForTesting(every);
        return testutil::CallWithArguments(program.Name, args, program.Main);
      },
      options);
}

// The temporary files in the folder.
std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : ListFolder(folder)) {
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// Whether a line is an iteration line: "Iter= ..." of gla, "  i: ..." of tovek.
bool IsIterationLine(const std::string& line, const std::string& program) {
  if (program == "gla") return line.rfind("Iter=", 0) == 0;
  const std::size_t digits = line.find_first_not_of(' ');
  const std::size_t colon = line.find_first_not_of("0123456789", digits);
  return digits != std::string::npos && colon != digits && colon != std::string::npos &&
         line[colon] == ':';
}

// Waits (at most a second) until a checkpoint's temporary file is in the folder.
void WaitForCheckpointWrite(const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : TemporaryFiles(folder)) {
      if (name.rfind(".out.cb.ck.", 0) == 0) return;
    }
  }
}

// The number of iteration lines in a program's output so far.
int IterationLines(const std::string& out, const std::string& program) {
  int lines = 0;
  std::size_t start = 0;
  for (std::size_t end = 0; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (IsIterationLine(out.substr(start, end - start), program)) lines++;
  }
  return lines;
}

// The lines of `out` after its line that begins with `after`, up to the last line (the final
// figure, which may carry an elapsed time) left out.
std::string LinesAfter(const std::string& out, const std::string& after) {
  const std::size_t found = out.find(after);
  if (found == std::string::npos) return "<no line " + after + ">";
  const std::size_t start = out.find('\n', found) + 1;
  const std::size_t end = out.rfind('\n', out.size() - 2);
  return end > start ? out.substr(start, end - start) : std::string();
}

// The iteration line of iteration i, as the program begins it.
std::string IterationLine(const std::string& program, int i) {
  char text[32];
  std::snprintf(text, sizeof text, program == "gla" ? "Iter= %3i " : "%3i: ", i);
  return text;
}

// The settings of the runs: long enough that 50 kills do not end them.
std::vector<std::string> KillLoopSettings(const std::string& program) {
  if (program == "gla") return {"-S24", "-A1,100,0,10", "-R5", "-P", "s", "out"};
  return {"-S24", "-N1500", "-M3", "-R5", "-J4", "-P", "s", "out"};
}

class CheckpointTest : public testing::TestWithParam<Program> {
 protected:
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

// SIGKILL at random moments, 50 times, each run resuming from the checkpoint the one before it
// left (written after every iteration, so that many kills come during a write), then a run to the
// end: the codebook and partitioning are those of the run without a break, the lines after the
// resumed iteration are its lines, and no checkpoint or temporary file is left.
TEST_P(CheckpointTest, KilledFiftyTimesTheResumedRunWritesTheSameBytes) {
  const Program& program = GetParam();
  WriteFileBytes(File("s.ts"), TrainingSet(1500));
  std::vector<std::string> args = KillLoopSettings(program.Name);
  const RunResult reference = RunEntry(program, args, dir_.path(), false);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string codebook = ReadFileBytes(File("out.cb"));
  const std::string partitioning = ReadFileBytes(File("out.pa"));
  std::remove(File("out.cb").c_str());
  std::remove(File("out.pa").c_str());

  args.insert(args.begin(), "-K1");
  std::mt19937 random(12345);
  int duringWrite = 0;
  for (int kill = 0; kill < 50; kill++) {
    const int lines = 1 + static_cast<int>(random() % 12);
    const auto pause = std::chrono::microseconds(random() % 3000);
    // Every fifth kill waits for a checkpoint's temporary file, so that some surely come during
    // a write; the others come after a random pause.
    const bool inWrite = kill % 5 == 0;
    pid_t killed = 0;
    const RunResult run =
        RunEntry(program, args, dir_.path(), true, [&](pid_t child, const std::string& out) {
          if (IterationLines(out, program.Name) < lines) return false;
          if (inWrite) {
            WaitForCheckpointWrite(dir_.path());
          } else {
            std::this_thread::sleep_for(pause);
          }
          ::kill(child, SIGKILL);
          killed = child;
          return true;
        });
    ASSERT_EQ(run.signal, SIGKILL) << "kill " << kill << " came after the end: " << run.out;
    ASSERT_FALSE(testutil::FileExists(File("out.cb")));
    // The temporary file of this run's checkpoint, if the kill came during its write.
    for (const std::string& name : TemporaryFiles(dir_.path())) {
      if (name.rfind(".out.cb.ck." + std::to_string(killed) + ".", 0) == 0) duringWrite++;
    }
  }
  RecordProperty("kills_during_write", duringWrite);
  EXPECT_GE(duringWrite, 1) << "no kill came during a checkpoint write";
  ASSERT_TRUE(testutil::FileExists(File("out.cb.ck")));

  const RunResult last = RunEntry(program, args, dir_.path(), false);
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(ReadFileBytes(File("out.cb")), codebook);
  EXPECT_EQ(ReadFileBytes(File("out.pa")), partitioning);
  const std::size_t resumed = last.out.find("Resumed from out.cb.ck after iteration ");
  ASSERT_NE(resumed, std::string::npos) << last.out;
  const int iteration = std::stoi(last.out.substr(resumed + 39));
  EXPECT_EQ(LinesAfter(last.out, "Resumed from"),
            LinesAfter(reference.out, IterationLine(program.Name, iteration)));
  EXPECT_EQ(ListFolder(dir_.path()), (std::vector<std::string>{"out.cb", "out.pa", "s.ts"}));
}

// Runs the program's binary and sends it `signal` (Ctrl-C by default) once `lines` iteration
// lines are out.
RunResult InterruptAfter(const std::string& binary, const std::string& name,
                         const std::vector<std::string>& args, const std::string& folder, int lines,
                         int signal = SIGINT) {
  testutil::RunOptions options;
  options.workingDir = folder;
  options.onOutput = [&](pid_t child, const std::string& out) {
    if (IterationLines(out, name) < lines) return false;
    kill(child, signal);
    return true;
  };
  return testutil::RunProgram(binary, args, options);
}

// A first Ctrl-C writes the checkpoint and ends the run without outputs; the same command then
// writes the bytes of the run without the break, for every swap and initial codebook of tovek and
// every GLA method of gla (with and without noise).
TEST_P(CheckpointTest, StoppedByCtrlCTheResumedRunWritesTheSameBytes) {
  const Program& program = GetParam();
  WriteFileBytes(File("s.ts"), TrainingSet(1200));
  // Each case with the training set it runs on. Without noise GLA ends within a few milliseconds
  // on 1200 vectors, before the interrupt after its third line may arrive; on 20000 vectors with
  // 200 code vectors every method takes some 25 iterations of about 2 ms.
  std::vector<std::pair<std::vector<std::string>, const char*>> cases;
  if (std::string(program.Name) == "gla") {
    WriteFileBytes(File("g.ts"), TrainingSet(20000));
    for (const char* method : {"-M0", "-M1", "-M2", "-M3", "-M4", "-M5", "-M6"}) {
      cases.push_back({{"-S40", method, "-A3,20,0,10", "-R2"}, "s"});
      cases.push_back({{"-S200", method, "-I1", "-R3", "-Q3"}, "g"});
    }
  } else {
    for (const char* swap : {"-M1", "-M3", "-M4"}) {
      cases.push_back({{"-S30", "-N3000", swap, "-R2", "-J3"}, "s"});
    }
    cases.push_back({{"-S30", "-N3000", "-I1", "-M4", "-R4", "-J1", "-Q4"}, "s"});
  }
  for (auto [args, set] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    args.insert(args.end(), {"-P", set, "ref"});
    const RunResult reference = testutil::Run(program.Binary, args, dir_.path());
    ASSERT_EQ(reference.status, 0) << reference.err;
    args.back() = "out";
    args.insert(args.begin(), "-K86400");
    const RunResult stopped = InterruptAfter(program.Binary, program.Name, args, dir_.path(), 3);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_NE(stopped.out.find("Checkpoint written: out.cb.ck"), std::string::npos)
        << "the run ended before the interrupt: " << stopped.out;
    EXPECT_FALSE(testutil::FileExists(File("out.cb")));
    const RunResult resumed = testutil::Run(program.Binary, args, dir_.path());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(ReadFileBytes(File("out.cb")), ReadFileBytes(File("ref.cb")));
    EXPECT_EQ(ReadFileBytes(File("out.pa")), ReadFileBytes(File("ref.pa")));
    EXPECT_FALSE(testutil::FileExists(File("out.cb.ck")));
    const std::size_t at = resumed.out.find("Resumed from out.cb.ck after iteration ");
    ASSERT_NE(at, std::string::npos);
    const int iteration = std::stoi(resumed.out.substr(at + 39));
    const bool timed = std::find(args.begin(), args.end(), "-Q4") != args.end();
    if (!timed) {
      EXPECT_EQ(LinesAfter(resumed.out, "Resumed from"),
                LinesAfter(reference.out, IterationLine(program.Name, iteration)));
    }
    for (const char* name : {"ref.cb", "ref.pa", "out.cb", "out.pa"})
      std::remove(File(name).c_str());
  }
}

// SIGTERM (a scheduler's time limit) with -K is a stop request: the run writes its checkpoint,
// ends with status 143 without outputs, and the same command resumes to the bytes of the run
// without the break.  Without -K it ends the process at once, as before, and leaves no file.
TEST_P(CheckpointTest, TerminatedWithCheckpointsTheResumedRunWritesTheSameBytes) {
  const Program& program = GetParam();
  WriteFileBytes(File("s.ts"), TrainingSet(1200));
  const bool gla = std::string(program.Name) == "gla";
  std::vector<std::string> args = {"-S40", gla ? "-A3,20,0,10" : "-N3000", "-R2", "-P", "s", "ref"};
  const RunResult reference = testutil::Run(program.Binary, args, dir_.path());
  ASSERT_EQ(reference.status, 0) << reference.err;

  args.back() = "plain";
  const RunResult plain =
      InterruptAfter(program.Binary, program.Name, args, dir_.path(), 3, SIGTERM);
  EXPECT_EQ(plain.signal, SIGTERM) << plain.out;
  EXPECT_EQ(ListFolder(dir_.path()), (std::vector<std::string>{"ref.cb", "ref.pa", "s.ts"}));

  args.back() = "out";
  args.insert(args.begin(), "-K86400");
  const RunResult stopped =
      InterruptAfter(program.Binary, program.Name, args, dir_.path(), 3, SIGTERM);
  ASSERT_TRUE(stopped.exited) << "signal " << stopped.signal << ": " << stopped.out;
  EXPECT_EQ(stopped.status, 143) << stopped.err;
  ASSERT_NE(stopped.out.find("Checkpoint written: out.cb.ck"), std::string::npos) << stopped.out;
  EXPECT_FALSE(testutil::FileExists(File("out.cb")));
  const RunResult resumed = testutil::Run(program.Binary, args, dir_.path());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(ReadFileBytes(File("out.cb")), ReadFileBytes(File("ref.cb")));
  EXPECT_EQ(ReadFileBytes(File("out.pa")), ReadFileBytes(File("ref.pa")));
  EXPECT_NE(resumed.out.find("Resumed from out.cb.ck after iteration "), std::string::npos);
  EXPECT_FALSE(testutil::FileExists(File("out.cb.ck")));
}

// A checkpoint is taken only by the command that wrote it: another training set, input codebook
// or setting that shapes the result is one clear error that leaves the checkpoint alone; the
// thread count and the interval may change; a damaged file says so.
TEST_P(CheckpointTest, CheckpointOfOtherInputsOrOptionsIsRefused) {
  const Program& program = GetParam();
  WriteFileBytes(File("s.ts"), TrainingSet(1200));
  WriteFileBytes(File("t.ts"), TrainingSet(1200, 8));
  const bool gla = std::string(program.Name) == "gla";
  const std::string size = gla ? "-S40" : "-S30";
  const std::string length = gla ? "-A3,20,0,10" : "-N3000";
  ASSERT_EQ(testutil::Run(program.Binary, {"-Q0", size, "-N1", "s", "in"}, dir_.path()).status, 0);
  const std::vector<std::string> command = {"-K100", size, length, "-R2", "-P", "s", "out"};
  ASSERT_EQ(InterruptAfter(program.Binary, program.Name, command, dir_.path(), 3).status, 0);
  const std::string checkpoint = ReadFileBytes(File("out.cb.ck"));
  ASSERT_FALSE(checkpoint.empty());
  const std::string refused =
      "ERROR: Checkpoint out.cb.ck was made with other inputs or options; remove it to start "
      "afresh.\n";
  const std::vector<std::vector<std::string>> cases = {
      {"-K100", size, length, "-R2", "-P", "t", "out"},         // another training set
      {"-K100", size, length, "-R2", "-P", "s", "in", "out"},   // an input codebook
      {"-K100", size, length, "-R3", "-P", "s", "out"},         // another seed
      {"-K100", "-S41", length, "-R2", "-P", "s", "out"},       // another codebook size
      {"-K100", size, length, "-R2", "-P", "-M3", "s", "out"},  // another method
      {"-K100", size, length, "-R2", "-P", "-Q3", "s", "out"},  // another quiet level
      {"-K100", size, length, "-R2", "s", "out"},               // no partitioning
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult result = testutil::Run(program.Binary, args, dir_.path());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, refused);
    EXPECT_EQ(ReadFileBytes(File("out.cb.ck")), checkpoint);
    EXPECT_FALSE(testutil::FileExists(File("out.cb")));
  }

  // A damaged checkpoint says so.
  WriteFileBytes(File("bad.cb.ck"), checkpoint.substr(0, checkpoint.size() - 1));
  std::vector<std::string> damaged = command;
  damaged.back() = "bad";
  const RunResult broken = testutil::Run(program.Binary, damaged, dir_.path());
  EXPECT_EQ(broken.status, 255);
  EXPECT_EQ(broken.err, "ERROR: Checkpoint file is damaged: bad.cb.ck\n");

  // Another thread count and interval: the checkpoint is taken.
  std::vector<std::string> other = command;
  other[0] = "-K5";
  other.insert(other.begin(), "-J2");
  const RunResult resumed = testutil::Run(program.Binary, other, dir_.path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("Resumed from out.cb.ck"), std::string::npos);
  EXPECT_FALSE(testutil::FileExists(File("out.cb.ck")));
}

// -K0 writes and reads no checkpoint (a file of that name is left alone) and writes the bytes of
// the run without -K; -K is listed among the settings only when given.
TEST_P(CheckpointTest, ZeroIntervalChangesNothing) {
  const Program& program = GetParam();
  WriteFileBytes(File("s.ts"), TrainingSet(1200));
  WriteFileBytes(File("b.cb.ck"), "not a checkpoint");
  const std::vector<std::string> settings = {"-S20", "-N200", "-R9", "-P"};
  std::vector<std::string> plain = settings;
  plain.insert(plain.end(), {"s", "a"});
  std::vector<std::string> zero = settings;
  zero.insert(zero.end(), {"-K0", "s", "b"});
  const RunResult without = testutil::Run(program.Binary, plain, dir_.path());
  const RunResult with = testutil::Run(program.Binary, zero, dir_.path());
  ASSERT_EQ(without.status, 0);
  ASSERT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(ReadFileBytes(File("a.cb")), ReadFileBytes(File("b.cb")));
  EXPECT_EQ(ReadFileBytes(File("a.pa")), ReadFileBytes(File("b.pa")));
  EXPECT_EQ(ReadFileBytes(File("b.cb.ck")), "not a checkpoint");
  EXPECT_EQ(without.out.find("Checkpoint"), std::string::npos);
  const std::string line = "Checkpoint interval in seconds = 0\n";
  std::string expected = without.out;
  const std::size_t name = expected.find("a.cb");
  expected.replace(name, 1, "b");
  expected.replace(expected.find("a.pa"), 1, "b");
  // The settings list ends with an empty line before the iteration lines.
  const std::size_t end = expected.find("\n\n", expected.find("Output codebook")) + 1;
  const std::size_t listEnd = expected.find("\n\n", end + 1) + 1;
  expected.insert(listEnd, line);
  if (std::string(program.Name) == "tovek") {
    // The elapsed time of the final line may differ.
    EXPECT_EQ(with.out.substr(0, with.out.rfind('\n', with.out.size() - 2)),
              expected.substr(0, expected.rfind('\n', expected.size() - 2)));
  } else {
    EXPECT_EQ(with.out, expected);
  }
}

// ---- The checkpoint file ------------------------------------------------------------------------

// The file of a state of three values under the digest {1, 2} of the tovek table.
std::string WriteSmallCheckpoint(const std::string& folder, Checkpoint& checkpoint) {
  tovek::UseTovekParameters();
  const RunDigest digest{{1, 2}};
  BeginCheckpoint(checkpoint, folder + "/out.cb", digest, 5, 0, {});
  CheckpointState state;
  PutInteger(state, -7);
  PutDouble(state, 0.1);
  const int32_t values[3] = {1, -2, 3};
  PutInt32s(state, values, 3);
  WriteCheckpoint(checkpoint, state);
  return ReadFileBytes(folder + "/out.cb.ck");
}

// A checkpoint is read back value for value; every kind of damage (another file, another
// program, a changed length, a changed or missing byte of the state) is refused with its
// message, another digest with the other message.
TEST(CheckpointFileDeathTest, StateIsReadBackAndDamageIsRefused) {
  TempDir dir;
  Checkpoint written;
  const std::string bytes = WriteSmallCheckpoint(dir.path(), written);
  const RunDigest digest{{1, 2}};
  Checkpoint read;
  BeginCheckpoint(read, dir.File("out.cb"), digest, 1, 0, {});
  ASSERT_TRUE(read.Resuming);
  EXPECT_EQ(GetInteger(read.Resume), -7);
  EXPECT_EQ(GetDouble(read.Resume), 0.1);
  int32_t values[3] = {};
  GetInt32s(read.Resume, values, 3);
  EXPECT_EQ(values[2], 3);
  EXPECT_EQ(values[1], -2);
  EXPECT_EXIT(GetInteger(read.Resume), testing::ExitedWithCode(255),
              "ERROR: Checkpoint file is damaged: .*out.cb.ck\n");

  // The state: 8 bytes, 8 bytes, 8 + 3 x 4 bytes, after its length line "36".
  const std::size_t state = bytes.size() - 8 - 36;
  ASSERT_EQ(bytes.substr(state - 4, 4), "\n36\n");
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"VQ CODEBOOK 2.0\n" + bytes.substr(16), "damaged"},
      {bytes.substr(0, 16) + "GLA" + bytes.substr(21), "damaged"},
      {bytes.substr(0, state - 3) + "45\n" + bytes.substr(state), "damaged"},
      {bytes.substr(0, state + 9) + "x" + bytes.substr(state + 10), "damaged"},
      {bytes.substr(0, bytes.size() - 1), "damaged"},
      {bytes + "x", "damaged"},
      {"", "damaged"},
  };
  for (const auto& c : cases) {
    WriteFileBytes(dir.File("out.cb.ck"), c.bytes);
    Checkpoint again;
    EXPECT_EXIT(BeginCheckpoint(again, dir.File("out.cb"), digest, 1, 0, {}),
                testing::ExitedWithCode(255), "ERROR: Checkpoint file is damaged: .*out.cb.ck\n")
        << testing::PrintToString(c.bytes);
  }
  WriteFileBytes(dir.File("out.cb.ck"), bytes);
  Checkpoint other;
  EXPECT_EXIT(BeginCheckpoint(other, dir.File("out.cb"), RunDigest{{1, 3}}, 1, 0, {}),
              testing::ExitedWithCode(255), "was made with other inputs or options");
}

#ifdef VQ_VQTOOL_PATH
// A search that ends on its time budget is complete: it writes its outputs and leaves no
// checkpoint, -K or not (only Esc or Ctrl-C stops a run at its checkpoint).
TEST(CheckpointSearch, SearchThatEndsOnItsTimeBudgetIsComplete) {
  TempDir dir;
  WriteFileBytes(dir.File("s.ts"), TrainingSet(1200));
  const RunResult run = testutil::Run(
      VQ_VQTOOL_PATH, {"search", "--seed", "3", "--time", "0.3", "-K1", "-Q0", "-S16", "s", "out"},
      dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"out.cb", "s.ts"}));
}
#endif

INSTANTIATE_TEST_SUITE_P(Programs, CheckpointTest, testing::ValuesIn(Programs()),
                         [](const testing::TestParamInfo<Program>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
