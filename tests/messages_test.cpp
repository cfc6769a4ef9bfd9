// What the programs tell their user at the edges: help requested with -h, -? or --help; standard
// output that cannot be written; names that a file cannot hold; headers with CRLF line ends; a
// folder or a text file given as a training set; and empty files that must end with status 255
// and no leak report under the sanitizer build.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cb.h"
#include "file.h"
#include "testutil.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kSeparator(37, '-');

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A version 2 file of the kind given, with dimension 2 and one-byte elements; each record is the
// name, the two elements and the frequency.
struct Record {
  std::string name;
  int first;
  int second;
  int freq;
};
std::string VersionTwoFile(const char* kind, const std::vector<Record>& records,
                           const std::string& lineEnd = "\n", int32_t dimension = 2) {
  int total = 0;
  for (const Record& r : records) total += r.freq;
  std::string bytes = std::string(kind) + lineEnd + std::to_string(dimension) + lineEnd + "1" +
                      lineEnd + std::to_string(records.size()) + lineEnd + std::to_string(total) +
                      lineEnd + "1" + lineEnd + "0" + lineEnd + "255" + lineEnd + "0" + lineEnd +
                      kSeparator + lineEnd;
  for (const Record& r : records) {
    bytes += r.name;
    bytes.push_back('\0');
    bytes.push_back(static_cast<char>(r.first));
    bytes.push_back(static_cast<char>(r.second));
    bytes += std::string("\0\0\0", 3);
    bytes.push_back(static_cast<char>(r.freq));
  }
  return bytes;
}

// ---- Names with control characters, CRLF headers (in-process) ---------------------------------

// A codebook of two entries, the first named `name`.
void MakeNamedCodebook(Codebook& codebook, const char* name) {
  Codebook model{};
  CreateNewTrainingSet(model, 0, 2, 1, 1, 0, 255, 0, "");
  CreateNewCodebook(codebook, 2, model);
  FreeCodebook(model);
  for (int32_t i = 0; i < 2; ++i) {
    codebook.Book[i].Vector[0] = 10 * i;
    codebook.Book[i].Vector[1] = 10 * i + 1;
    codebook.Book[i].Freq = 1;
  }
  ChangeVectorName(&codebook.Book[0], name);
}

void WriteNamedCodebook(const std::string& path, const char* name) {
  Codebook codebook{};
  MakeNamedCodebook(codebook, name);
  WriteCodebook(path.c_str(), codebook, 1);
  FreeCodebook(codebook);
}

void WriteNamedPartitioning(const std::string& path, const char* name) {
  Codebook codebook{};
  MakeNamedCodebook(codebook, name);
  Partitioning partitioning{};
  CreateNewPartitioning(partitioning, codebook, 1);
  WritePartitioning(path.c_str(), partitioning, codebook, 1);
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
}

TEST(VectorNameDeathTest, WritersRefuseControlCharactersBeforeOpeningTheOutput) {
  TempDir dir;
  const char* names[] = {"two\nlines", "tab\there", "cr\r", "\x01", "del\x7f"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(WriteNamedCodebook(dir.File("out.cb"), name), testing::ExitedWithCode(255),
                "^ERROR: Name of vector 0 contains a control character.\n$");
    EXPECT_EXIT(WriteNamedPartitioning(dir.File("out.pa"), name), testing::ExitedWithCode(255),
                "^ERROR: Name of vector 0 contains a control character.\n$");
    EXPECT_TRUE(testutil::ListFolder(dir.path()).empty());
  }
}

TEST(VectorNameTest, PrintableAndUtf8NamesAreWrittenAndReadBack) {
  TempDir dir;
  const char* name = "caf\xc3\xa9 #1";
  WriteNamedCodebook(dir.File("out.cb"), name);
  WriteNamedPartitioning(dir.File("out.pa"), name);
  Codebook back{};
  ReadCodebook(dir.File("out.cb").c_str(), back);
  ASSERT_EQ(back.BookSize, 2);
  EXPECT_STREQ(back.Book[0].Name, name);
  Partitioning partitioning{};
  ReadPartitioning(dir.File("out.pa").c_str(), partitioning, back);
  EXPECT_EQ(partitioning.PartitionCount, 1);
  FreePartitioning(partitioning);
  FreeCodebook(back);
  EXPECT_TRUE(Contains(ReadFileBytes(dir.File("out.pa")), std::string("1 ") + name + "\n"));
}

// A header with CRLF line ends reads as the same header with LF ends: no carriage return in the
// texts, and the first record keeps its name.
TEST(CrlfHeaderTest, ReadsLikeLineFeeds) {
  TempDir dir;
  const std::vector<Record> records = {{"", 1, 2, 3}, {"b", 4, 5, 6}};
  for (const bool withMethod : {false, true}) {
    SCOPED_TRACE(withMethod ? "with a generation method" : "without a generation method");
    std::string lf = VersionTwoFile("VQ CODEBOOK 2.0", records);
    std::string crlf = VersionTwoFile("VQ CODEBOOK 2.0", records, "\r\n");
    if (withMethod) {
      lf.insert(lf.find(kSeparator), "GLA\n");
      crlf.insert(crlf.find(kSeparator), "GLA\r\n");
    }
    WriteFileBytes(dir.File("lf.cb"), lf);
    WriteFileBytes(dir.File("crlf.cb"), crlf);
    Codebook a{};
    Codebook b{};
    ReadCodebook(dir.File("lf.cb").c_str(), a);
    ReadCodebook(dir.File("crlf.cb").c_str(), b);
    EXPECT_STREQ(b.VersionString, a.VersionString);
    EXPECT_STREQ(b.GenerationMethod, a.GenerationMethod);
    ASSERT_EQ(b.BookSize, 2);
    EXPECT_EQ(b.Book[0].Name, nullptr);
    EXPECT_STREQ(b.Book[1].Name, "b");
    EXPECT_EQ(b.Book[1].Vector[1], 5);
    EXPECT_EQ(b.TotalFreq, 9);
    // Written back, the file has LF ends only.
    WriteCodebook(dir.File("back.cb").c_str(), b, 1);
    EXPECT_EQ(ReadFileBytes(dir.File("back.cb")), ReadFileBytes(dir.File("lf.cb")));

    const std::string pa = std::string("VQ PARTITIONING 2.0\r\n2\r\n2\r\n") +
                           (withMethod ? "GLA\r\n" : "") + kSeparator + "\r\n1\r\n2 b\r\n";
    WriteFileBytes(dir.File("crlf.pa"), pa);
    Partitioning partitioning{};
    ReadPartitioning(dir.File("crlf.pa").c_str(), partitioning, b);
    EXPECT_EQ(partitioning.Map[0], 0);
    EXPECT_EQ(partitioning.Map[1], 1);
    EXPECT_STREQ(partitioning.GenerationMethod, withMethod ? "GLA" : "");
    FreePartitioning(partitioning);
    FreeCodebook(a);
    FreeCodebook(b);
  }
}

// ---- The programs, run for real -------------------------------------------------------------

using Outcome = testutil::RunResult;
using testutil::Output;

// Runs a program in `dir` with standard input from /dev/null; standard error is captured, and so
// is standard output unless it goes to /dev/full or is closed.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& dir, Output output = Output::kCapture) {
  testutil::RunOptions options;
  options.workingDir = dir;
  options.output = output;
  return testutil::RunProgram(program, args, options);
}

#if defined(VQ_TOVEK_PATH) && defined(VQ_GLA_PATH) && defined(VQ_VQTOOL_PATH)

const std::string kTovek = VQ_TOVEK_PATH;
const std::string kGla = VQ_GLA_PATH;
const std::string kVqtool = VQ_VQTOOL_PATH;

// A training set of 40 distinct vectors of dimension 2.
std::string SmallTrainingSet() {
  std::vector<Record> records;
  for (int i = 0; i < 40; i++) records.push_back({"", (i * 37) % 256, (i * 91 + 7) % 256, 1});
  return VersionTwoFile("VQ TRAINING SET 2.0", records);
}

class ProgramMessagesTest : public testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(dir_.File("ts.ts"), SmallTrainingSet()); }
  TempDir dir_;
};

TEST_F(ProgramMessagesTest, HelpPrintsTheUsageTextOnStandardOutput) {
  for (const std::string& program : {kTovek, kGla}) {
    // Without any name: the usage text and status 255, as always.
    const Outcome bare = RunProgram(program, {}, dir_.path());
    EXPECT_EQ(bare.status, 255);
    ASSERT_TRUE(Contains(bare.out, "Usage: ")) << bare.out;
    for (const char* help : {"-h", "-?", "--help"}) {
      SCOPED_TRACE(program + " " + help);
      // Wherever it stands, before anything else is looked at.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{help}, {"-S4", "ts", help, "out"}, {"-X", help}}) {
        const Outcome run = RunProgram(program, args, dir_.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, bare.out);
        EXPECT_EQ(run.err, "");
      }
    }
  }
  EXPECT_FALSE(FileExists(dir_.File("out.cb")));

  for (const char* command : {"import", "export", "blocks", "decode", "eval", "plot", "search"}) {
    // The usage that a missing name shows on standard error, after the error line.
    const Outcome missing = RunProgram(kVqtool, {command}, dir_.path());
    EXPECT_EQ(missing.status, 255);
    const std::size_t usage = missing.err.find("Usage: ");
    ASSERT_NE(usage, std::string::npos) << missing.err;
    for (const char* help : {"-h", "-?", "--help"}) {
      SCOPED_TRACE(std::string(command) + " " + help);
      const Outcome run = RunProgram(kVqtool, {command, "ts", help}, dir_.path());
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, missing.err.substr(usage));
      EXPECT_EQ(run.err, "");
    }
  }
  const Outcome overview = RunProgram(kVqtool, {"-?"}, dir_.path());
  EXPECT_EQ(overview.status, 0);
  EXPECT_EQ(overview.out, RunProgram(kVqtool, {"--help"}, dir_.path()).out);
}

// Output that cannot be written is an error: status 255 and the message on standard error, also
// for the usage text.  A closed standard output is not taken over by a file the program opens.
TEST_F(ProgramMessagesTest, StandardOutputThatCannotBeWrittenIsAnError) {
  WriteFileBytes(dir_.File("cb.cb"),
                 VersionTwoFile("VQ CODEBOOK 2.0", {{"", 1, 2, 1}, {"", 200, 100, 1}}));
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"tovek", kTovek, {"-S8", "-N2", "-O", "-P", "ts", "out"}},
      {"tovek quiet", kTovek, {"-Q0", "-S8", "-N2", "-O", "ts", "out"}},
      {"gla", kGla, {"-S8", "-N2", "-O", "-P", "ts", "out"}},
      {"gla help", kGla, {"--help"}},
      {"vqtool eval", kVqtool, {"eval", "cb", "ts"}},
      {"vqtool help", kVqtool, {"eval", "-h"}},
  };
  for (const auto& c : cases) {
    for (const Output output : {Output::kFull, Output::kClosed}) {
      SCOPED_TRACE(std::string(c.name) + (output == Output::kFull ? " to /dev/full" : " closed"));
      const Outcome run = RunProgram(c.program, c.args, dir_.path(), output);
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, 255);
      EXPECT_TRUE(Contains(run.err, "ERROR: Cannot write to standard output")) << run.err;
    }
    // Written normally, the same run succeeds.
    EXPECT_EQ(RunProgram(c.program, c.args, dir_.path()).status, 0) << c.name;
  }
  // The files written with standard output closed are the system's files, not the run's text.
  Codebook back{};
  ReadCodebook(dir_.File("out.cb").c_str(), back);
  EXPECT_EQ(back.BookSize, 8);
  FreeCodebook(back);
}

// A training vector named with a line break would break the partitioning's lines: a run that
// writes one refuses before the search, and writes nothing.
TEST_F(ProgramMessagesTest, PartitioningRunRefusesATrainingSetWithControlCharactersInNames) {
  std::vector<Record> records;
  for (int i = 0; i < 8; i++) records.push_back({i == 5 ? "two\nlines" : "", i * 30, i, 1});
  WriteFileBytes(dir_.File("named.ts"), VersionTwoFile("VQ TRAINING SET 2.0", records));
  for (const std::string& program : {kTovek, kGla}) {
    SCOPED_TRACE(program);
    const Outcome run =
        RunProgram(program, {"-Q0", "-S2", "-N1", "-P", "named", "out"}, dir_.path());
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ERROR: Name of vector 5 contains a control character.\n");
    EXPECT_FALSE(FileExists(dir_.File("out.cb")));
    EXPECT_FALSE(FileExists(dir_.File("out.pa")));
  }
}

// A folder says so; a text file keeps the reader's message and adds a line suggesting vqtool
// import; a file of the system that fails to read, or a binary file, adds nothing.
TEST_F(ProgramMessagesTest, FolderAndTextFileGivenAsTrainingSet) {
  const std::string hint =
      "The file looks like text: `vqtool import <text file> <training set>` makes a training set "
      "of it.\n";
  ASSERT_EQ(mkdir(dir_.File("folder.ts").c_str(), 0755), 0);
  WriteFileBytes(dir_.File("numbers.ts"), "1 2 3\n4 5 6\n");
  WriteFileBytes(dir_.File("header.ts"), "x,y\r\n1,2\r\n3,4\r\n");
  WriteFileBytes(dir_.File("truncated.ts"), SmallTrainingSet().substr(0, 120));
  WriteFileBytes(dir_.File("binary.ts"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const struct {
    const char* name;
    std::string err;
  } cases[] = {
      {"folder", "ERROR: The name is a folder, not a file: folder.ts\n"},
      {"numbers",
       "ERROR: Header field ExtraValue is missing in numbers.ts (end of file).\n" + hint},
      {"header", "ERROR: No version number found in header.\n" + hint},
      {"truncated",
       "ERROR: BookSize (40) in truncated.ts is larger than the file can hold: 42 bytes follow the "
       "header, and each vector takes at least 7.\n"},
      {"binary", "ERROR: No version number found in header.\n"},
  };
  for (const std::string& program : {kTovek, kGla}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + " " + c.name);
      const Outcome run = RunProgram(program, {"-Q0", "-S4", c.name, "out"}, dir_.path());
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, c.err);
    }
  }
  // The same reader serves vqtool.
  const Outcome eval = RunProgram(kVqtool, {"eval", "numbers.ts", "ts"}, dir_.path());
  EXPECT_EQ(eval.status, 255);
  EXPECT_TRUE(Contains(eval.err, hint)) << eval.err;
}

// Empty files, and files of a huge dimension with no vectors, end with status 255 and their
// message; under the sanitizer build the leak checker finds nothing held (it would end with 1).
TEST_F(ProgramMessagesTest, EmptyInputsEndWithStatus255AndNoLeak) {
  WriteFileBytes(dir_.File("empty.ts"), VersionTwoFile("VQ TRAINING SET 2.0", {}));
  WriteFileBytes(dir_.File("empty.cb"), VersionTwoFile("VQ CODEBOOK 2.0", {}));
  WriteFileBytes(dir_.File("wide.ts"), VersionTwoFile("VQ TRAINING SET 2.0", {}, "\n", 1 << 30));
  WriteFileBytes(dir_.File("zero.ts"), VersionTwoFile("VQ TRAINING SET 2.0", {{"", 1, 2, 0}}));
  WriteFileBytes(dir_.File("one.cb"), VersionTwoFile("VQ CODEBOOK 2.0", {{"", 1, 2, 1}}));
  const struct {
    std::string program;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {kTovek, {"-Q0", "empty", "out"}, "ERROR: Training set has no vectors of positive frequency"},
      {kGla, {"-Q0", "wide", "out"}, "ERROR: Training set has no vectors of positive frequency"},
      {kTovek, {"-Q0", "ts", "empty", "out"}, "ERROR: Codebook has no code vectors: empty.cb"},
      {kGla, {"-Q0", "ts", "empty", "out"}, "ERROR: Codebook has no code vectors: empty.cb"},
      {kVqtool, {"eval", "one", "zero"}, "ERROR: zero.ts needs at least one vector"},
      {kVqtool, {"eval", "one.cb", "empty.ts"}, "ERROR: empty.ts needs at least one vector"},
      {kVqtool, {"eval", "empty", "ts"}, "ERROR: empty.cb needs at least one vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome run = RunProgram(c.program, c.args, dir_.path());
    EXPECT_EQ(run.status, 255) << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(Contains(run.err, "LeakSanitizer")) << run.err;
  }
}

#endif

}  // namespace
