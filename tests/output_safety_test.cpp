// Outputs that must not destroy anything: an output that is an input under another name (tovek,
// gla and every vqtool subcommand), output names that cannot be written (refused before the
// training set is read), a codebook and its partitioning that are put in place together or not at
// all, the temporary files that an ending signal removes and those that a killed run left, which
// the next run removes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file.h"
#include "testutil.h"

namespace {

using testutil::FileExists;
using testutil::ListFolder;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kClash = kNameClashMessage;

// A training set of `count` distinct 4-dimensional vectors of 1-byte elements.
std::string TrainingSet(int count) {
  std::string bytes = "VQ TRAINING SET 2.0\n4\n1\n" + std::to_string(count) + "\n" +
                      std::to_string(count) + "\n1\n0\n255\n0\n" + std::string(37, '-') + "\n";
  for (int i = 0; i < count; i++) {
    bytes.push_back('\0');
    for (int k = 0; k < 4; k++) bytes.push_back(static_cast<char>((i * 37 + k * 101) % 256));
    bytes.append("\0\0\0\x01", 4);
  }
  return bytes;
}

// The bytes of every regular file in the folder; a symbolic link, a folder and any other entry
// stand for themselves.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : ListFolder(folder)) {
    struct stat info;
    const std::string path = folder + "/" + name;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[4096] = {};
      files[name] = "<link to " + std::string(target, readlink(path.c_str(), target, 4095)) + ">";
    } else if (S_ISREG(info.st_mode)) {
      files[name] = ReadFileBytes(path);
    } else {
      files[name] = "<not a file>";
    }
  }
  return files;
}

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

class OutputSafetyTest : public testing::TestWithParam<std::string> {
 protected:
  RunResult Start(std::vector<std::string> args) {
    args.insert(args.begin(), "-Q0");
    return testutil::Run(GetParam(), args, dir_.path());
  }
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

// ---- An output that is an input under another name ------------------------------------------

TEST_P(OutputSafetyTest, OutputThatIsAnInputUnderAnotherNameIsRefused) {
  WriteFileBytes(File("s2.ts"), TrainingSet(64));
  WriteFileBytes(File("t.pa"), TrainingSet(64));
  ASSERT_EQ(Start({"-S4", "-N1", "s2", "init"}).status, 0);
  ASSERT_EQ(mkdir(File("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("s2.ts", File("link.cb").c_str()), 0);
  ASSERT_EQ(symlink("s2.ts", File("lp.pa").c_str()), 0);
  ASSERT_EQ(link(File("s2.ts").c_str(), File("hard.cb").c_str()), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"-O", "s2.ts", "./s2.ts"},   // the training set by a path
      {"s2.ts", "./s2.ts"},         // the same without -O
      {"-O", "s2.ts", "link"},      // a symbolic link to the training set
      {"-O", "s2.ts", "hard"},      // a hard link to it
      {"-O", "-P", "s2.ts", "lp"},  // the partitioning links to the training set
      {"-O", "-S4", "s2.ts", "init.cb", "dir/../init"},  // the input codebook by a path
      {"-O", "-P", "-S4", "t.pa", "dir/../t"},           // the partitioning is the training set
  };
  const auto before = Snapshot(dir_.path());
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult run = Start(args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, kClash);
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
}

// ---- Output names that cannot be written ------------------------------------------------------

TEST_P(OutputSafetyTest, UnwritableOutputNamesAreRefusedBeforeTheTrainingSetIsRead) {
  WriteFileBytes(File("s.ts"), TrainingSet(64));
  ASSERT_EQ(mkdir(File("adir.ts").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(File("folder.cb").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(File("ok.pa").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(File("locked").c_str(), 0555), 0);
  // Root writes anywhere; no process can create a file directly in /proc.
  const bool root = access(File("locked").c_str(), W_OK) == 0;
  const std::string locked = root ? "/proc/vq-safety" : "locked/x";
  const std::string lockedReason = root ? "No such file or directory" : "Permission denied";
  const std::string tooLong(300, 'n');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"adir.ts/"}, "ERROR: Output file name is only an extension: adir.ts/.cb\n"},
      {{""}, "ERROR: Output file name is only an extension: .cb\n"},
      {{".cb"}, "ERROR: Output file name is only an extension: .cb\n"},
      {{"-O", "folder"}, "ERROR: Couldn't open the file: folder.cb (Is a directory)\n"},
      {{"-O", "-P", "ok"}, "ERROR: Couldn't open the file: ok.pa (Is a directory)\n"},
      {{"nofolder/x"},
       "ERROR: Couldn't open the file: nofolder/x.cb (No such file or directory)\n"},
      {{"s.ts/x"}, "ERROR: Couldn't open the file: s.ts/x.cb (Not a directory)\n"},
      {{tooLong}, "ERROR: Couldn't open the file: " + tooLong + ".cb (File name too long)\n"},
      {{locked}, "ERROR: Couldn't open the file: " + locked + ".cb (" + lockedReason + ")\n"},
  };
  const auto before = Snapshot(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    for (const char* trainingSet : {"s", "missing"}) {
      // A missing training set shows that the name is refused before it is read.
      std::vector<std::string> args = c.args;
      args.insert(args.end() - 1, trainingSet);
      const RunResult run = Start(args);
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(Snapshot(dir_.path()), before);
      EXPECT_TRUE(ListFolder(File("adir.ts")).empty());
    }
  }
  chmod(File("locked").c_str(), 0755);
}

// ---- A codebook and its partitioning are put in place together -------------------------------

// Runs the program in the folder; `limit` (bytes, -1 for none) bounds the size of every file it
// writes, and a write beyond it fails instead of ending the program.
RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                               const std::string& folder, long limit) {
  testutil::RunOptions options;
  options.workingDir = folder;
  options.fileSizeLimit = limit;
  return testutil::RunProgram(program, args, options);
}

TEST_P(OutputSafetyTest, FailedPartitioningLeavesBothOldFiles) {
  WriteFileBytes(File("s.ts"), TrainingSet(4000));
  ASSERT_EQ(Start({"-S4", "-N1", "-P", "s", "out"}).status, 0);
  ASSERT_EQ(symlink("/dev/full", File("full.pa").c_str()), 0);
  ASSERT_EQ(Start({"-S4", "-N1", "s", "full"}).status, 0);
  const auto before = Snapshot(dir_.path());
  // The new codebook is far below the limit and the partitioning (a line for each of 4000
  // vectors) above it, as on a disk that fills while the partitioning is written.
  const long limit = static_cast<long>(ReadFileBytes(File("out.cb")).size()) + 4096;
  ASSERT_GT(ReadFileBytes(File("out.pa")).size(), static_cast<std::size_t>(limit));
  const struct {
    std::vector<std::string> args;
    long limit;
  } cases[] = {
      {{"-Q0", "-S3", "-N2", "-O", "-P", "s", "out"}, limit},
      {{"-Q0", "-S3", "-N2", "-O", "-P", "s", "full"}, -1},  // the partitioning on a full device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult run = RunWithFileSizeLimit(GetParam(), c.args, dir_.path(), c.limit);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: unable to write to file.\n");
    EXPECT_EQ(Snapshot(dir_.path()), before);  // no new codebook, no temporary file
  }
}

// Starts the program in the folder with its output thrown away; returns the process id.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& folder) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0 || !freopen("/dev/null", "r+b", stdin) ||
        !freopen("/dev/null", "wb", stdout) || !freopen("/dev/null", "wb", stderr)) {
      _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

bool HasTemporaryFiles(const std::string& folder) {
  for (const std::string& name : ListFolder(folder)) {
    if (name[0] == '.') return true;
  }
  return false;
}

TEST_P(OutputSafetyTest, EndingSignalWhileThePartitioningIsWrittenLeavesBothOldFiles) {
  WriteFileBytes(File("s.ts"), TrainingSet(64));
  ASSERT_EQ(Start({"-S4", "-N1", "-P", "s", "out"}).status, 0);
  const std::string oldCodebook = ReadFileBytes(File("out.cb"));
  // The partitioning goes to a pipe that no one reads: writing it waits until the signal comes.
  ASSERT_EQ(std::remove(File("out.pa").c_str()), 0);
  ASSERT_EQ(mkfifo(File("out.pa").c_str(), 0600), 0);
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    const pid_t child =
        Spawn(GetParam(), {"-Q0", "-S3", "-N2", "-O", "-P", "s", "out"}, dir_.path());
    // Wait until the codebook is written (its temporary file, or the file itself, has changed).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HasTemporaryFiles(dir_.path()) && ReadFileBytes(File("out.cb")) == oldCodebook &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(child, number);
    int raw = 0;
    waitpid(child, &raw, 0);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == number) << raw;
    EXPECT_EQ(ReadFileBytes(File("out.cb")), oldCodebook);
    EXPECT_FALSE(HasTemporaryFiles(dir_.path()));
  }
}

// The temporary files in the folder.
std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : ListFolder(folder)) {
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// A killed run cannot remove its temporary file; the next run for the same output does.
TEST_P(OutputSafetyTest, TemporaryFileOfAKilledRunIsRemovedByTheNextRun) {
  WriteFileBytes(File("s.ts"), TrainingSet(64));
  // The partitioning goes to a pipe that no one reads: the finished codebook waits for it.
  ASSERT_EQ(mkfifo(File("out.pa").c_str(), 0600), 0);
  const pid_t child = Spawn(GetParam(), {"-Q0", "-S3", "-N2", "-P", "-O", "s", "out"}, dir_.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (TemporaryFiles(dir_.path()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(child, SIGKILL);
  int raw = 0;
  waitpid(child, &raw, 0);
  const std::vector<std::string> left = TemporaryFiles(dir_.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".out.cb." + std::to_string(child) + ".", 0), 0u) << left[0];

  ASSERT_EQ(std::remove(File("out.pa").c_str()), 0);
  ASSERT_EQ(Start({"-S3", "-N2", "-P", "s", "out"}).status, 0);
  EXPECT_EQ(ListFolder(dir_.path()), (std::vector<std::string>{"out.cb", "out.pa", "s.ts"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, OutputSafetyTest, testing::ValuesIn(Programs()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(info.param.find_last_of('/') + 1);
                         });

// ---- vqtool -----------------------------------------------------------------------------------

#ifdef VQ_VQTOOL_PATH
TEST(VqtoolOutputSafety, EverySubcommandRefusesAnOutputThatIsAnInput) {
  TempDir dir;
  const auto run = [&](const std::vector<std::string>& args) {
    return testutil::Run(VQ_VQTOOL_PATH, args, dir.path());
  };
  WriteFileBytes(dir.File("img.pgm"), "P2\n4 4\n255\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  WriteFileBytes(dir.File("a.pgm"), ReadFileBytes(dir.File("img.pgm")));
  WriteFileBytes(dir.File("cb.txt"), "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  WriteFileBytes(dir.File("p.txt"), "1 2\n3 4\n5 6\n7 9\n");
  ASSERT_EQ(run({"import", "--codebook", "cb.txt", "cb"}).status, 0);
  ASSERT_EQ(run({"import", "p.txt", "x"}).status, 0);
#ifdef VQ_TOVEK_PATH
  ASSERT_EQ(
      testutil::Run(VQ_TOVEK_PATH, {"-Q0", "-S2", "-N1", "-P", "x", "two"}, dir.path()).status, 0);
#endif
  ASSERT_EQ(symlink("p.txt", dir.File("link.ts").c_str()), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"decode", "-O", "img.pgm", "cb", "img.pgm"},
      {"decode", "-O", "img.pgm", "cb", "./cb.cb"},
      {"blocks", "-O", "a.pgm", "a.pgm"},
      {"export", "-O", "x.ts", "x.ts"},
      {"export", "-O", "two.pa", "x", "./x.ts"},
      {"import", "-O", "p.txt", "p.txt"},
      {"import", "-O", "p.txt", "link"},  // a link to the input
      {"import", "p.txt", "./link.ts"},   // the same without -O
      {"plot", "-O", "--partitioning", "two", "x", "two", "two.pa"},
  };
  const auto before = Snapshot(dir.path());
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, kClash);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}
#endif

// ---- The file module ----------------------------------------------------------------------------

TEST(OutputGroup, ExclusiveOutputsAreCreatedOnlyWhenAllAreStillAbsent) {
  TempDir dir;
  FILE* codebook = FileOpen(dir.File("a.cb").c_str(), kFileModeWrite, 0);
  ASSERT_NE(codebook, nullptr);
  FILE* partitioning = FileOpen(dir.File("a.pa").c_str(), kFileModeWrite, 0);
  ASSERT_NE(partitioning, nullptr);
  BeginOutputGroup();
  std::fputs("codebook\n", codebook);
  std::fputs("partitioning\n", partitioning);
  ASSERT_EQ(FileClose(codebook), 0);
  ASSERT_EQ(FileClose(partitioning), 0);
  EXPECT_FALSE(FileExists(dir.File("a.cb")));  // waiting for the commit
  WriteFileBytes(dir.File("a.pa"), "another run\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(CommitOutputGroup(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: File already exists: " + dir.File("a.pa") + "\n");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"a.pa"});
  EXPECT_EQ(ReadFileBytes(dir.File("a.pa")), "another run\n");

  // With both absent, both are created.
  std::remove(dir.File("a.pa").c_str());
  BeginOutputGroup();
  codebook = FileOpen(dir.File("a.cb").c_str(), kFileModeWrite, 0);
  partitioning = FileOpen(dir.File("a.pa").c_str(), kFileModeWrite, 0);
  std::fputs("codebook\n", codebook);
  std::fputs("partitioning\n", partitioning);
  ASSERT_EQ(FileClose(codebook), 0);
  ASSERT_EQ(FileClose(partitioning), 0);
  EXPECT_EQ(CommitOutputGroup(), 0);
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"a.cb", "a.pa"}));
  EXPECT_EQ(ReadFileBytes(dir.File("a.pa")), "partitioning\n");
}

TEST(OutputGroup, TerminationRemovesTheTemporaryFiles) {
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    TempDir dir;
    const RunResult run = testutil::RunInChild([&]() {
      FILE* open = FileOpen(dir.File("open.cb").c_str(), kFileModeWrite, 1);
      FILE* finished = FileOpen(dir.File("finished.pa").c_str(), kFileModeWrite, 1);
      BeginOutputGroup();
      std::fputs("data\n", finished);
      FileClose(finished);
      std::fputs("data\n", open);
      std::fflush(open);
      raise(number);
      return 0;
    });
    EXPECT_EQ(run.status, -1);  // ended by the signal
    EXPECT_TRUE(ListFolder(dir.path()).empty());
  }
}

// The id of a process that has ended (and been reaped).
pid_t EndedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Opening an output removes exactly the temporary files of that output whose writer is gone: not
// a live process's, not one another process holds locked (a writer the process id cannot show),
// not a link or a folder of that name (never followed), not any name off the exact pattern.
TEST(AbandonedTemporaryFiles, OnlyThoseOfEndedWritersAreRemoved) {
  TempDir dir;
  const std::string dead = std::to_string(EndedProcess());
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  const std::string live = std::to_string(sleeper);
  const std::vector<std::string> removed = {".out.cb." + dead + ".AbC123",
                                            ".out.cb." + dead + ".zzzzzz"};
  const std::vector<std::string> kept = {
      ".out.cb." + live + ".AbC123",    // a live writer
      ".out.cb." + dead + ".Lock01",    // flocked by this process
      ".out.cb." + dead + ".Link01",    // a symbolic link
      ".out.cb." + dead + ".Dir001",    // a folder
      ".out.cb." + dead + ".AbC12",     // five letters
      ".out.cb." + dead + ".AbC1234",   // seven
      ".out.cb.0" + dead + ".AbC123",   // a leading zero
      ".out.cb." + dead + "x.AbC123",   // no number
      ".out.cb.AbC123",                 // no process id
      ".other.cb." + dead + ".AbC123",  // another output
      "out.cb." + dead + ".AbC123",     // no leading full stop
      "victim",
  };
  for (const auto& name : removed) WriteFileBytes(dir.File(name), "litter");
  for (const auto& name : kept) WriteFileBytes(dir.File(name), "kept");
  std::remove(dir.File(".out.cb." + dead + ".Link01").c_str());
  ASSERT_EQ(symlink("victim", dir.File(".out.cb." + dead + ".Link01").c_str()), 0);
  std::remove(dir.File(".out.cb." + dead + ".Dir001").c_str());
  ASSERT_EQ(mkdir(dir.File(".out.cb." + dead + ".Dir001").c_str(), 0755), 0);
  const int locked = open(dir.File(".out.cb." + dead + ".Lock01").c_str(), O_RDONLY);
  ASSERT_EQ(flock(locked, LOCK_EX), 0);

  FILE* out = FileOpen(dir.File("out.cb").c_str(), kFileModeWrite, 0);
  ASSERT_NE(out, nullptr);
  std::fputs("new\n", out);
  EXPECT_EQ(FileClose(out), 0);
  close(locked);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);

  std::vector<std::string> expected = kept;
  expected.push_back("out.cb");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListFolder(dir.path()), expected);
  EXPECT_EQ(ReadFileBytes(dir.File("victim")), "kept");
  EXPECT_EQ(ReadFileBytes(dir.File("out.cb")), "new\n");
}

TEST(SameFile, NamesOfOneFile) {
  TempDir dir;
  WriteFileBytes(dir.File("a.ts"), "a");
  WriteFileBytes(dir.File("b.ts"), "a");
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a.ts", dir.File("soft").c_str()), 0);
  ASSERT_EQ(symlink("none", dir.File("dangling").c_str()), 0);
  const struct {
    std::string a, b;
    int same;
  } cases[] = {
      {"a.ts", "a.ts", 1},       {"a.ts", "sub/../a.ts", 1}, {"soft", "a.ts", 1},
      {"a.ts", "b.ts", 0},       {"a.ts", "missing", 0},     {"dangling", "none", 0},
      {"missing", "missing", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameFile(dir.File(c.a).c_str(), dir.File(c.b).c_str()), c.same) << c.a << " " << c.b;
  }
}

}  // namespace
