// Robustness of the programs: failing and hostile file systems (a full disk, folders that cannot be
// written, folders in place of files, empty and unreadable inputs, a file size limit), existing
// outputs, and a search stopped by Esc or Ctrl-C.  The programs are run for real; every failure
// must end with its "ERROR: ..." message and status 255, leave existing files byte-identical and
// leave no temporary file behind.  A few in-process cases cover the regressions the fuzzers found.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cb.h"
#include "file.h"
#include "glaprog.h"
#include "image.h"
#include "interfc.h"
#include "memctrl.h"
#include "program.h"
#include "testutil.h"
#include "tovek.h"

// The standard library's allocator of this test program, with a switch that makes every request
// fail from some moment on: a sweep child sets it when memory has run out for the counted
// allocator (there is then none for anything else either), or after a number of requests.
namespace heap {
bool exhausted = false;
int64_t countdown = -1;  // requests until the heap is exhausted; -1: never
}  // namespace heap

__attribute__((noinline)) void* operator new(std::size_t size) {
  if (heap::countdown == 0) heap::exhausted = true;
  if (heap::countdown > 0) --heap::countdown;
  for (;;) {
    void* block = heap::exhausted ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
// Not inlined, so that the compiler does not see free() meet a block from operator new.
__attribute__((noinline)) void operator delete(void* block) noexcept {
  std::free(block);
}
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

using testutil::FileExists;
using testutil::ListFolder;
using testutil::ReadFileBytes;
using testutil::RunOptions;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

// ---- Running a program ----------------------------------------------------------------------

// Runs a program on a pseudo-terminal (its standard input, output and error); `onOutput` may write
// keys to the terminal through the descriptor it is given.
[[maybe_unused]] RunResult RunOnTerminal(
    const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
    const std::function<bool(int, const std::string&)>& onOutput) {
  std::vector<char*> argv = testutil::Argv(program, args);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) std::abort();
  if (child == 0) {
    if (chdir(workingDir.c_str()) != 0) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult outcome;
  bool acted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      ADD_FAILURE() << program << " did not end on the terminal";
      break;
    }
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    outcome.out.append(buffer, static_cast<std::size_t>(n));
    if (!acted) acted = onOutput(master, outcome.out);
  }
  close(master);
  int raw = 0;
  waitpid(child, &raw, 0);
  testutil::SetEnding(raw, outcome);
  return outcome;
}

// Waits (up to a second) until a signal sent to the process is no longer pending, that is until
// its handler has run.
[[maybe_unused]] void WaitUntilDelivered(pid_t process, int signal) {
  const unsigned long long bit = 1ull << (signal - 1);
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line)) {
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
      }
    }
    if (!pending) return;
    usleep(1000);
  }
}

// ---- Files ------------------------------------------------------------------------------------

// A small version 2 training set of `count` distinct vectors of dimension 4.
[[maybe_unused]] std::string SmallTrainingSet(int count) {
  std::string bytes = "VQ TRAINING SET 2.0\n4\n1\n" + std::to_string(count) + "\n" +
                      std::to_string(count) + "\n1\n0\n255\n0\n" + std::string(37, '-') + "\n";
  for (int i = 0; i < count; i++) {
    bytes.push_back('\0');
    for (int k = 0; k < 4; k++) bytes.push_back(static_cast<char>((i * 37 + k * 101) % 256));
    bytes.append("\0\0\0\x01", 4);
  }
  return bytes;
}

// The temporary files that safe output creates are named ".<target>.XXXXXX".
[[maybe_unused]] bool HasTemporaryFiles(const std::string& folder) {
  for (const std::string& name : ListFolder(folder)) {
    if (!name.empty() && name[0] == '.') return true;
  }
  return false;
}

[[maybe_unused]] bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether this process can write into a folder whose permissions forbid it (root can).
[[maybe_unused]] bool IgnoresPermissions(const std::string& folder) {
  return access(folder.c_str(), W_OK) == 0;
}

// ---- In-process regressions ---------------------------------------------------------------------

struct ThrownExit {
  int status;
};

TEST(ExitHookTest, FatalPathReachesHookWithItsStatus) {
  SetExitHookForTesting([](int status) { throw ThrownExit{status}; });
  int seen = 0;
  try {
    ExitProcessing(-1);
  } catch (const ThrownExit& exit) {
    seen = exit.status;
  }
  SetExitHookForTesting(nullptr);
  EXPECT_EQ(seen, -1);
}

TEST(ExitHookDeathTest, HookThatReturnsStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        SetExitHookForTesting([](int) {});
        ExitProcessing(-1);
      },
      testing::ExitedWithCode(255), "");
}

// An old-layout codebook always has a generation-method line and it may begin with hyphens (here
// the separator itself stands in that place, then a second separator follows).  Written as it
// was, such a line read back as the separator and shifted every record; it is written without
// the hyphens and white space that a reader skips.
TEST(GenerationMethodTest, LineOfHyphensOrBlanksWritesAFileThatReadsBack) {
  TempDir dir;
  const std::string sep(37, '-');
  const struct {
    const char* method;
    const char* expected;
  } cases[] = {{"", ""}, {"-- -- x", "x"}, {"- \t-", ""}, {"a-b", "a-b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::string old = "VQ CODEBOOK 1.0\n2\n1\n2\n0\n0\n0\n0\n255\n";
    old += std::string(c.method[0] ? c.method : sep.c_str()) + "\n" + sep + "\n";
    old += std::string("\x03\xC8\x05\x00\x07\x08\x02\x01", 8);
    const std::string in = dir.File("old.cb");
    const std::string out = dir.File("new.cb");
    WriteFileBytes(in, old);
    std::remove(out.c_str());
    Codebook first;
    ReadCodebook(in.c_str(), first);
    WriteCodebook(out.c_str(), first, 0);
    Codebook second;
    ReadCodebook(out.c_str(), second);
    EXPECT_STREQ(second.GenerationMethod, c.expected);
    ASSERT_EQ(second.BookSize, 2);
    EXPECT_EQ(second.Book[0].Vector[0], 3);
    EXPECT_EQ(second.Book[0].Vector[1], 200);
    EXPECT_EQ(second.Book[0].Freq, 5);
    EXPECT_EQ(second.Book[1].Vector[0], 7);
    EXPECT_EQ(second.Book[1].Freq, 258);
    // A partitioning takes the training set's text and is written by the same rule.
    Partitioning partitioning;
    CreateNewPartitioning(partitioning, first, 2);
    ChangePartition(first, partitioning, 1, 1);
    const std::string pa = dir.File("p.pa");
    std::remove(pa.c_str());
    WritePartitioning(pa.c_str(), partitioning, first, 0);
    Partitioning back;
    ReadPartitioning(pa.c_str(), back, first);
    EXPECT_STREQ(back.GenerationMethod, c.expected);
    EXPECT_EQ(back.Map[0], 0);
    EXPECT_EQ(back.Map[1], 1);
    FreePartitioning(partitioning);
    FreePartitioning(back);
    FreeCodebook(first);
    FreeCodebook(second);
  }
  EXPECT_EQ(GetMemoryCounters().allocated, 0u);
}

// A Ctrl-C outside the search ends the program at once, also while a result is being written;
// the unfinished output must not stay behind as a temporary file.
TEST(InterruptDeathTest, CtrlCWhileWritingRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir.File("out.cb");
  EXPECT_EXIT(
      {
        FILE* out = FileOpen(target.c_str(), kFileModeWrite, 0);
        if (out == nullptr || ListFolder(dir.path()).size() != 1) std::exit(3);
        std::fputs("partial", out);
        raise(SIGINT);
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_TRUE(ListFolder(dir.path()).empty());
}

// An image header that promises more samples than the file holds is refused before the samples
// are allocated (any allocation fails here, and that would end with status 1).
TEST(ImageHeaderDeathTest, PromisedSizeBeyondTheFileIsRefusedBeforeAllocating) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"binary", std::string("P5\n6650 100005\n255\n") + std::string(20, 'x')},
      {"ascii", "P2 3 3 255 1 2 3 4\n"},
      {"binary16", std::string("P6 2 2 65535\n") + std::string(23, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    WriteFileBytes(path, c.bytes);
    EXPECT_EXIT(
        {
          FILE* in = OpenFile(path.c_str(), kFileModeRead, 0);
          Image image{};
          SetAllocationFailureCountdown(0);
          ReadImage(in, c.name, image);
        },
        testing::ExitedWithCode(255), "the file ends inside the image data");
  }
}

// Memory that runs out at any allocation of reading, writing and reading back a codebook and a
// partitioning ends the program with the out-of-memory message (status 1 when nothing else is
// held, else 255) and never leaves a partial or temporary output behind.  (A death-test suite:
// the children end with blocks allocated, which leak detection would report.)
TEST(AllocationFailureDeathTest, EveryFailurePointEndsCleanly) {
  TempDir dir;
  const std::string in = dir.File("in.cb");
  const std::string out = dir.File("out.cb");
  const std::string pa = dir.File("out.pa");
  std::string file =
      "VQ CODEBOOK 2.0\n2\n1\n3\n264\n1\n0\n255\n0\nmethod\n" + std::string(37, '-') + "\n";
  file += std::string("a\0\x03\xC8\0\0\0\x05", 8) + std::string("\0\x00\x01\0\0\x01\x02", 7) +
          std::string("bc\0\x07\x08\0\0\0\x01", 9);
  WriteFileBytes(in, file);
  auto body = [&] {
    Codebook codebook;
    ReadCodebook(in.c_str(), codebook);
    WriteCodebook(out.c_str(), codebook, 1);
    Partitioning partitioning;
    CreateNewPartitioning(partitioning, codebook, 2);
    ChangePartition(codebook, partitioning, 1, 2);
    WritePartitioning(pa.c_str(), partitioning, codebook, 1);
    Partitioning back;
    ReadPartitioning(pa.c_str(), back, codebook);
    FreePartitioning(back);
    FreePartitioning(partitioning);
    FreeCodebook(codebook);
    checkmemory();
  };
  // The complete outputs, for comparison.
  body();
  const std::string fullCodebook = ReadFileBytes(out);
  const std::string fullPartitioning = ReadFileBytes(pa);
  ASSERT_FALSE(fullCodebook.empty());

  int failures = 0;
  for (int64_t countdown = 0; countdown < 1000; countdown++) {
    SCOPED_TRACE(countdown);
    std::remove(out.c_str());
    std::remove(pa.c_str());
    const RunResult run = testutil::RunChild([&] {
      SetAllocationFailureCountdown(countdown);
      body();
      std::exit(0);
      return 0;
    });
    const std::string& err = run.err;
    ASSERT_TRUE(run.exited);
    const int status = run.status;
    if (status == 0) break;
    failures++;
    EXPECT_TRUE(status == 1 || status == 255) << status;
    EXPECT_TRUE(Contains(err, "Out of memory")) << err;
    EXPECT_FALSE(HasTemporaryFiles(dir.path()));
    if (FileExists(out)) {
      EXPECT_EQ(ReadFileBytes(out), fullCodebook);
    }
    if (FileExists(pa)) {
      EXPECT_EQ(ReadFileBytes(pa), fullPartitioning);
    }
  }
  EXPECT_GT(failures, 10);  // every allocation of the sequence was made to fail once
}

// The programs run in-process on a small training set, with memory running out at every counted
// allocation in turn (and the heap with it) and then at every request to the standard library's
// allocator in turn.  Each run must end through the out-of-memory exit (status 1 when nothing else
// is held, else 255) with its message, never by a signal (an uncaught std::bad_alloc aborts), and
// leave no temporary file.
TEST(AllocationFailureDeathTest, ProgramsEndCleanlyAtEveryFailurePoint) {
  const struct {
    const char* name;
    ProgramEntry entry;
  } programs[] = {
      {"tovek", [](int argc, char** argv) { return TovekMain(argc, argv); }},
      {"gla", GlaMain},
  };
  for (const auto& program : programs) {
    TempDir dir;
    WriteFileBytes(dir.File("ts.ts"), SmallTrainingSet(48));
    // Run k of a sweep: memory runs out at counted allocation k, or at library request k.
    auto runWithFailureAt = [&](bool library, int64_t k) {
      testutil::RunOptions options;
      options.workingDir = dir.path();
      options.output = testutil::Output::kDiscard;
      return testutil::RunChild(
          [&] {
            std::vector<std::string> args = {program.name, "-S8", "-N2", "-O", "-P", "ts", "out"};
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            if (library) {
              heap::countdown = k;
            } else {
              SetAllocationFailureCountdown(k);
              SetAllocationFailureHookForTesting([] { heap::exhausted = true; });
            }
            std::exit(::RunProgram(static_cast<int>(args.size()), argv.data(), program.entry));
            return 0;
          },
          options);
    };
    for (const bool library : {false, true}) {
      int failures = 0;
      for (int64_t k = 0; k < 20000; k++) {
        SCOPED_TRACE(std::string(program.name) + (library ? " library request " : " allocation ") +
                     std::to_string(k));
        const RunResult run = runWithFailureAt(library, k);
        ASSERT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.err;
        if (run.status == 0) break;
        failures++;
        EXPECT_TRUE(run.status == 1 || run.status == 255) << run.status;
        EXPECT_TRUE(Contains(run.err, library ? "allocate: Out of memory in the standard library.\n"
                                              : "allocate: Out of memory in file `"))
            << run.err;
        EXPECT_FALSE(HasTemporaryFiles(dir.path()));
      }
      // A set is a few blocks (its slots and one element block), not one per vector.
      EXPECT_GT(failures, library ? 3 : 50) << program.name;
    }
  }
}

std::vector<std::string> Programs();

#if defined(__SANITIZE_ADDRESS__)
#define VQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_ADDRESS_SANITIZER 1
#endif
#endif

// The real programs on 200,000 vectors of dimension 16 under address-space limits from 8 to 40 MB
// in steps of 4: wherever memory runs out, the run ends through the out-of-memory exit or
// completes.  (The sanitizer build reserves far more address space than any of these limits.)
TEST(AddressSpaceLimitTest, LargeInputEndsThroughTheOutOfMemoryExit) {
#ifdef VQ_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer build reserves more address space than the limits";
#else
  TempDir dir;
  const int count = 200000;
  std::string bytes = "VQ TRAINING SET 2.0\n16\n1\n" + std::to_string(count) + "\n" +
                      std::to_string(count) + "\n1\n0\n255\n0\n" + std::string(37, '-') + "\n";
  for (int i = 0; i < count; i++) {
    bytes.push_back('\0');
    for (int k = 0; k < 16; k++)
      bytes.push_back(static_cast<char>((i * 37 + k * 101 + i / 251) % 256));
    bytes.append("\0\0\0\x01", 4);
  }
  WriteFileBytes(dir.File("big.ts"), bytes);
  for (const std::string& program : Programs()) {
    int outOfMemory = 0;
    for (long megabytes = 8; megabytes <= 40; megabytes += 4) {
      SCOPED_TRACE(program + " " + std::to_string(megabytes) + " MB");
      RunOptions options;
      options.workingDir = dir.path();
      options.output = testutil::Output::kDiscard;
      options.addressSpaceLimit = megabytes << 20;
      const RunResult run =
          RunProgram(program, {"-Q0", "-S16", "-N1", "-O", "-P", "big", "out"}, options);
      const std::string& err = run.err;
      ASSERT_TRUE(run.exited) << "signal " << run.signal << "\n" << err;
      const int status = run.status;
      EXPECT_TRUE(status == 0 || status == 1 || status == 255) << status << "\n" << err;
      EXPECT_FALSE(Contains(err, "bad_alloc")) << err;
      if (status != 0) {
        EXPECT_TRUE(Contains(err, "Out of memory")) << err;
        outOfMemory++;
      }
      EXPECT_FALSE(HasTemporaryFiles(dir.path()));
    }
    EXPECT_GT(outOfMemory, 4) << program;
  }
#endif
}

// ---- tovek and gla: the same command-line shape and the same file rules ----------------------

// The programs that are built, by path.
std::vector<std::string> Programs() {
  std::vector<std::string> programs;
#ifdef VQ_TOVEK_PATH
  programs.push_back(VQ_TOVEK_PATH);
#endif
#ifdef VQ_GLA_PATH
  programs.push_back(VQ_GLA_PATH);
#endif
  return programs;
}

// A folder holding the training set ts.ts of 256 distinct vectors; the parameter is the program.
class ProgramFaultTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { WriteFileBytes(dir_.File("ts.ts"), SmallTrainingSet(256)); }
  RunResult Start(std::vector<std::string> args, const RunOptions& extra = {}) {
    RunOptions options = extra;
    options.workingDir = dir_.path();
    args.insert(args.begin(), "-Q0");
    return RunProgram(GetParam(), args, options);
  }
  // The run failed as it must: status 255, the message on standard error, no temporary file.
  void ExpectFailure(const RunResult& run, const std::string& message) {
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(Contains(run.err, message)) << run.err;
    EXPECT_FALSE(HasTemporaryFiles(dir_.path()));
  }
  TempDir dir_;
};

TEST_P(ProgramFaultTest, SmallRunWritesItsFiles) {
  // The baseline that the fault cases below change in one respect each.
  const RunResult run = Start({"-S64", "-N2", "-P", "ts", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(FileExists(dir_.File("out.cb")));
  EXPECT_TRUE(FileExists(dir_.File("out.pa")));
  EXPECT_FALSE(HasTemporaryFiles(dir_.path()));
}

TEST_P(ProgramFaultTest, FullDiskEndsWithTheWriteError) {
  ASSERT_EQ(symlink("/dev/full", dir_.File("out.cb").c_str()), 0);
  ExpectFailure(Start({"-S64", "-N1", "-O", "ts", "out"}), "ERROR: unable to write to file.");
  // The partitioning fails the same way after a codebook that was written completely.
  ASSERT_EQ(symlink("/dev/full", dir_.File("p.pa").c_str()), 0);
  ExpectFailure(Start({"-S64", "-N1", "-O", "-P", "ts", "p"}), "ERROR: unable to write to file.");
}

TEST_P(ProgramFaultTest, OutputThatIsAFolderIsLeftAlone) {
  ASSERT_EQ(mkdir(dir_.File("out.cb").c_str(), 0755), 0);
  ExpectFailure(Start({"-S64", "-N1", "ts", "out"}), "ERROR: File already exists: out.cb");
  ExpectFailure(Start({"-S64", "-N1", "-O", "ts", "out"}), "ERROR: Couldn't open the file: out.cb");
  EXPECT_TRUE(ListFolder(dir_.File("out.cb")).empty());
}

TEST_P(ProgramFaultTest, OutputInAFolderThatCannotBeWritten) {
  const std::string folder = dir_.File("locked");
  ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
  // Root writes anywhere; no process can create a file directly in /proc.
  const std::string out = IgnoresPermissions(folder) ? "/proc/vq-robust-out" : "locked/out";
  ExpectFailure(Start({"-S64", "-N1", "ts", out}), "ERROR: Couldn't open the file: " + out);
  EXPECT_FALSE(FileExists(out + ".cb"));
  EXPECT_TRUE(ListFolder(folder).empty());
  chmod(folder.c_str(), 0755);
}

TEST_P(ProgramFaultTest, BadInputsEndBeforeAnyOutput) {
  ASSERT_EQ(mkdir(dir_.File("folder.ts").c_str(), 0755), 0);
  WriteFileBytes(dir_.File("empty.ts"), "");
  WriteFileBytes(dir_.File("locked.ts"), SmallTrainingSet(256));
  chmod(dir_.File("locked.ts").c_str(), 0);
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"folder", "ERROR: The name is a folder, not a file: folder.ts"},
      {"empty", "ERROR: empty header (NULL)"},
      {"missing", "ERROR: Cannot find the file: missing.ts"},
      {"locked", "ERROR: Cannot find the file: locked.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "locked" && access(dir_.File("locked.ts").c_str(), R_OK) == 0) {
      std::printf("skipped the unreadable input: this user reads files without permission\n");
      continue;
    }
    ExpectFailure(Start({"-S64", "-N1", c.name, "out"}), c.message);
    EXPECT_FALSE(FileExists(dir_.File("out.cb")));
  }
}

TEST_P(ProgramFaultTest, ExistingOutputsWithoutOverwriteStayByteIdentical) {
  const std::string old = "not a codebook, but the user's file\n";
  WriteFileBytes(dir_.File("out.cb"), old);
  ExpectFailure(Start({"-S64", "-N1", "ts", "out"}), "ERROR: File already exists: out.cb");
  EXPECT_EQ(ReadFileBytes(dir_.File("out.cb")), old);
  // An existing partitioning is refused before the run, so no codebook appears either.
  WriteFileBytes(dir_.File("p.pa"), old);
  ExpectFailure(Start({"-S64", "-N1", "-P", "ts", "p"}), "ERROR: File already exists: p.pa");
  EXPECT_EQ(ReadFileBytes(dir_.File("p.pa")), old);
  EXPECT_FALSE(FileExists(dir_.File("p.cb")));
}

TEST_P(ProgramFaultTest, FailedWriteWithOverwriteKeepsTheOldFile) {
  // A file size limit below the codebook's size makes the write of the new file fail.
  const std::string old(1000, 'o');
  WriteFileBytes(dir_.File("out.cb"), old);
  RunOptions limit;
  limit.fileSizeLimit = 300;
  ExpectFailure(Start({"-S64", "-N1", "-O", "ts", "out"}, limit),
                "ERROR: unable to write to file.");
  EXPECT_EQ(ReadFileBytes(dir_.File("out.cb")), old);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramFaultTest, testing::ValuesIn(Programs()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(info.param.rfind('/') + 1);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProgramFaultTest);

// ---- tovek: stopping the search ---------------------------------------------------------------

#ifdef VQ_TOVEK_PATH

const std::string kTovek = VQ_TOVEK_PATH;

// The interrupt and Esc cases run a long search on the sample data and stop it after the third
// progress line.
const std::string kSample = std::string(VQ_DATA_DIR) + "/sample.ts";
// (On the terminal the progress line stands between the iteration lines; it is cleared before
// each, so the line may follow its clearing sequence instead of a line feed.)
constexpr const char* kThirdLine = "  3: ";

void ExpectStoppedSearchWroteItsFiles(const RunResult& run, const TempDir& dir) {
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Contains(run.out, "30000: ")) << "the search was not stopped";
  ASSERT_TRUE(FileExists(dir.File("out.cb")));
  ASSERT_TRUE(FileExists(dir.File("out.pa")));
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  Codebook codebook;
  ReadCodebook(dir.File("out.cb").c_str(), codebook);
  EXPECT_EQ(codebook.BookSize, 64);
  FreeCodebook(codebook);
}

TEST(TovekInterruptTest, CtrlCStopsTheSearchAndWritesTheResult) {
  TempDir dir;
  RunOptions options;
  options.workingDir = dir.path();
  options.onOutput = [](pid_t child, const std::string& out) {
    if (!Contains(out, kThirdLine)) return false;
    kill(child, SIGINT);
    return true;
  };
  const RunResult run = RunProgram(kTovek, {"-S64", "-N30000", "-P", kSample, "out"}, options);
  ExpectStoppedSearchWroteItsFiles(run, dir);
}

TEST(TovekInterruptTest, SecondCtrlCEndsAtOnce) {
  TempDir dir;
  RunOptions options;
  options.workingDir = dir.path();
  options.onOutput = [](pid_t child, const std::string& out) {
    if (!Contains(out, kThirdLine)) return false;
    // Two signals sent back to back can merge into one pending signal, so the second waits until
    // the first was taken; the long GLA refinement keeps the search inside that iteration.
    kill(child, SIGINT);
    WaitUntilDelivered(child, SIGINT);
    kill(child, SIGINT);
    return true;
  };
  const RunResult run =
      RunProgram(kTovek, {"-S256", "-G50", "-N30000", "-P", kSample, "out"}, options);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGINT);
  // The second signal may come while a result is being written (the first one ends the search
  // after its current iteration): a file is then either complete or absent, never left as a
  // temporary file.
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

TEST(TovekInterruptTest, EscOnTheTerminalStopsTheSearchAndWritesTheResult) {
  TempDir dir;
  const RunResult run = RunOnTerminal(kTovek, {"-S64", "-N30000", "-P", kSample, "out"}, dir.path(),
                                      [](int terminal, const std::string& out) {
                                        if (!Contains(out, kThirdLine)) return false;
                                        return write(terminal, "\x1b", 1) == 1;
                                      });
  ExpectStoppedSearchWroteItsFiles(run, dir);
}

#endif  // VQ_TOVEK_PATH

// ---- gla: stopping a run ------------------------------------------------------------------------

#ifdef VQ_GLA_PATH

const std::string kGla = VQ_GLA_PATH;
const std::string kGlaSample = std::string(VQ_DATA_DIR) + "/sample.ts";

// A slow plain run on the sample data, on one thread: 36 iterations of about 0.18 s each (more
// under the sanitizer), so that a stop after the third line comes long before the natural end and
// the gap between two signals lies well inside one iteration.
const std::vector<std::string> kSlowGlaRun = {"-S512", "-M0", "-D0",      "-R7",
                                              "-J1",   "-P",  kGlaSample, "out"};
constexpr const char* kThirdIteration = "Iter=   3 ";
// The same run with iterations twice as long (0.3 s here), for the second Ctrl-C, which must come
// while the iteration in progress still runs even when the test is slow to send it.
const std::vector<std::string> kSlowerGlaRun = {"-S1024", "-M0", "-D0",      "-R7",
                                                "-J1",    "-P",  kGlaSample, "out"};

// The run ended after the iteration in progress and wrote a codebook and a partitioning that
// belong together: every training vector at a nearest code vector, the frequencies the partition
// counts, and the printed figure the error of the written pair.
void ExpectStoppedGlaWroteItsResult(const RunResult& run, const TempDir& dir) {
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Contains(run.out, "Iter=   6 ")) << "the run was not stopped:\n" << run.out;
  ASSERT_TRUE(FileExists(dir.File("out.cb")));
  ASSERT_TRUE(FileExists(dir.File("out.pa")));
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  Codebook ts, cb;
  ReadCodebook(kGlaSample.c_str(), ts);
  ReadCodebook(dir.File("out.cb").c_str(), cb);
  Partitioning p;
  ReadPartitioning(dir.File("out.pa").c_str(), p, ts);
  EXPECT_EQ(cb.BookSize, 512);
  const int32_t dimension = CodebookDimension(ts);
  int32_t notNearest = 0;
  for (int32_t i = 0; i < ts.BookSize; i++) {
    // Bounded by the distance to the code vector of the partitioning: only a nearer one counts.
    const int64_t own =
        VectorDistance(cb.Book[p.Map[i]].Vector, ts.Book[i].Vector, dimension, MAXDIST, 0);
    for (int32_t j = 0; j < cb.BookSize; j++) {
      if (VectorDistance(cb.Book[j].Vector, ts.Book[i].Vector, dimension, own, 0) < own) {
        notNearest++;
        break;
      }
    }
  }
  EXPECT_EQ(notNearest, 0);
  int32_t differing = 0;
  for (int32_t j = 0; j < cb.BookSize; j++) differing += cb.Book[j].Freq != p.PartitionSums[j].Freq;
  EXPECT_EQ(differing, 0);
  char figure[64];
  std::snprintf(figure, sizeof figure, "%9.4f",
                PrintableError(AverageErrorForSolution(ts, cb, p, 0), cb));
  const std::size_t lastIteration = run.out.rfind("Iter=");
  ASSERT_NE(lastIteration, std::string::npos);
  // The final figure starts a row: after a line feed, or after the progress line's clearing.
  EXPECT_TRUE(Contains(run.out.substr(lastIteration), std::string("\n") + figure) ||
              Contains(run.out.substr(lastIteration), std::string("\033[K") + figure))
      << figure << "\n"
      << run.out.substr(lastIteration);
  FreePartitioning(p);
  FreeCodebook(cb);
  FreeCodebook(ts);
}

TEST(GlaInterruptTest, CtrlCStopsTheRunAndWritesTheResult) {
  TempDir dir;
  RunOptions options;
  options.workingDir = dir.path();
  options.onOutput = [](pid_t child, const std::string& out) {
    if (!Contains(out, kThirdIteration)) return false;
    kill(child, SIGINT);
    return true;
  };
  ExpectStoppedGlaWroteItsResult(RunProgram(kGla, kSlowGlaRun, options), dir);
}

TEST(GlaInterruptTest, SecondCtrlCEndsAtOnceWithoutAnyFile) {
  TempDir dir;
  RunOptions options;
  options.workingDir = dir.path();
  options.onOutput = [](pid_t child, const std::string& out) {
    if (!Contains(out, kThirdIteration)) return false;
    kill(child, SIGINT);
    WaitUntilDelivered(child, SIGINT);
    kill(child, SIGINT);
    return true;
  };
  const RunResult run = RunProgram(kGla, kSlowerGlaRun, options);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{});
}

TEST(GlaInterruptTest, EscOnTheTerminalStopsTheRunAndWritesTheResult) {
  TempDir dir;
  const RunResult run =
      RunOnTerminal(kGla, kSlowGlaRun, dir.path(), [](int terminal, const std::string& out) {
        if (!Contains(out, kThirdIteration)) return false;
        return write(terminal, "\x1b", 1) == 1;
      });
  EXPECT_FALSE(Contains(run.out, "^[")) << "Esc was echoed";
  ExpectStoppedGlaWroteItsResult(run, dir);
}

#endif  // VQ_GLA_PATH

// ---- vqtool import
// --------------------------------------------------------------------------------

#ifdef VQ_VQTOOL_PATH

const std::string kVqtool = VQ_VQTOOL_PATH;

TEST(VqtoolImportFaultTest, FailuresLeaveFilesAsTheyWere) {
  TempDir dir;
  WriteFileBytes(dir.File("in.txt"), "1 2 3\n4 5 6\n");
  ASSERT_EQ(mkdir(dir.File("folder.txt").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/full", dir.File("full.ts").c_str()), 0);
  const std::string old = "the user's file\n";
  WriteFileBytes(dir.File("old.ts"), old);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"import", "-O", "in.txt", "full"}, "ERROR: unable to write to file."},
      {{"import", "in.txt", "old"}, "ERROR: File already exists: old.ts"},
      {{"import", "folder.txt", "new"}, "ERROR: Cannot find the file: folder.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    RunOptions options;
    options.workingDir = dir.path();
    const RunResult run = RunProgram(kVqtool, c.args, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(HasTemporaryFiles(dir.path()));
    EXPECT_FALSE(FileExists(dir.File("new.ts")));
  }
  EXPECT_EQ(ReadFileBytes(dir.File("old.ts")), old);
  // With -O a failed write keeps the old file.
  RunOptions limit;
  limit.workingDir = dir.path();
  limit.fileSizeLimit = 10;
  const RunResult run = RunProgram(kVqtool, {"import", "-O", "in.txt", "old"}, limit);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(ReadFileBytes(dir.File("old.ts")), old);
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

#endif  // VQ_VQTOOL_PATH

}  // namespace
