// The programs as a user meets them: --version everywhere, the mended rough edges of the front
// ends (each row of the table failed before its mend), the progress line on a terminal and
// nothing of it elsewhere, and the convergence record of vqtool search with its plot.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cb.h"
#include "image.h"
#include "ls.h"
#include "platform.h"
#include "progress.h"
#include "testutil.h"
#include "trace.h"
#include "tracechart.h"
#include "version.h"
#include "vqtool.h"
#include "workers.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kTovek = VQ_TOVEK_PATH;
const std::string kGla = VQ_GLA_PATH;
const std::string kVqtool = VQ_VQTOOL_PATH;
const std::string kSample = std::string(VQ_DATA_DIR) + "/sample.ts";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A 16 x 16 colour image of 40 colours as an ASCII PPM.
std::string ColourImage() {
  std::string ppm = "P3 16 16 255\n";
  for (int p = 0; p < 256; p++) {
    const int c = (p * 7) % 40;
    ppm += std::to_string(c * 6) + " " + std::to_string(255 - c * 5) + " " +
           std::to_string((c * 37) % 256) + "\n";
  }
  return ppm;
}

// ---- versions -----------------------------------------------------------------------------------

TEST(Version, EveryProgramAnswersWithTheOneVersionOfTheBuild) {
  for (const std::string& program : {kTovek, kGla, kVqtool}) {
    const std::string name = program.substr(program.rfind('/') + 1);
    SCOPED_TRACE(name);
    // Alone, and among other arguments (it wins over them, as --help does).
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"-S4", "in", "--version"}}) {
      if (name == "vqtool" && args.size() > 1) continue;  // vqtool takes it as its command
      const RunResult run = testutil::Run(program, args);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, name + " (vq) " + kToolkitVersion + "\n");
      EXPECT_EQ(run.err, "");
    }
  }
  // vqtool search hands its arguments to tovek's parser, under the command's name.
  const RunResult search = testutil::Run(kVqtool, {"search", "--seed", "1", "--version"});
  EXPECT_EQ(search.status, 0);
  EXPECT_EQ(search.out, std::string("vqtool (vq) ") + kToolkitVersion + "\n");
  EXPECT_TRUE(std::regex_match(kToolkitVersion, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// ---- the mended rough edges ---------------------------------------------------------------------

class FrontEndTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir_.File("in.ppm"), ColourImage());
    WriteFileBytes(dir_.File("empty.ts"), "");
    // Errors of a billion per element: 0 and 65535 coded by one grey.
    WriteFileBytes(dir_.File("wide.pgm"), "P2 2 1 65535\n0 65535\n");
    testutil::RunProgram("/bin/mkdir", {dir_.File("folder")});
  }
  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    testutil::RunOptions options;
    options.workingDir = dir_.path();
    return testutil::RunProgram(program, args, options);
  }
  TempDir dir_;
};

TEST_F(FrontEndTest, EachMendedCaseOfTheIssue) {
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;     // a part of standard error ("" : standard error is empty)
    std::string out;     // a part of standard output
    std::string absent;  // a file the run must not leave ("" : none)
  } cases[] = {
      {"the number after a space",
       kVqtool,
       {"quantize", "-S", "8", "-N", "5", "-J", "0", "in.ppm", "spaced.ppm"},
       0,
       "",
       "8 code vectors",
       ""},
      {"a letter without its number",
       kVqtool,
       {"quantize", "-S8", "in.ppm", "x.ppm", "-J"},
       255,
       "ERROR: invalid number in -J.",
       "",
       "x.ppm"},
      {"--color as --colour",
       kVqtool,
       {"blocks", "--color", "in.ppm", "color"},
       0,
       "",
       "training set of 16 blocks of 4 x 4",
       ""},
      {"one name for the image and the codebook",
       kVqtool,
       {"quantize", "-O", "-S4", "-N2", "in.ppm", "same.png", "same.png"},
       255,
       "ERROR: Input and output filenames should be different.",
       "",
       "same.png"},
      {"the same name in other letter case",
       kVqtool,
       {"quantize", "-S4", "-N2", "in.ppm", "same.ppm", "SAME.ppm"},
       255,
       "ERROR: Input and output filenames should be different.",
       "",
       "same.ppm"},
      {"a folder as the image",
       kVqtool,
       {"quantize", "folder", "f.ppm"},
       255,
       "ERROR: The name is a folder, not a file: folder",
       "",
       "f.ppm"},
      {"an empty file names itself",
       kTovek,
       {"-Q0", "empty", "o"},
       255,
       "ERROR: empty header (NULL)\nempty.ts: the file ends before its header is complete (it "
       "is empty).\n",
       "",
       "o.cb"},
      {"-S300,200 ends with its ERROR",
       kTovek,
       {"-Q0", "-S300,200", kSample, "o"},
       255,
       "ERROR: MaxBookSize (200) < MinBookSize (300).\n",
       "",
       "o.cb"},
      {"a training set given to import",
       kVqtool,
       {"import", kSample, "t"},
       255,
       "`vqtool export <file> <text file>` writes its vectors as text",
       "",
       "t.ts"},
      {"a large error keeps its blank",
       kVqtool,
       {"quantize", "-S1", "-N1", "wide.pgm", "w.pgm"},
       0,
       "",
       "Search error per element: 1073709056.5000",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = Run(c.program, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(Contains(run.err, c.err)) << run.err;
    }
    EXPECT_TRUE(Contains(run.out, c.out)) << run.out;
    if (!c.absent.empty()) {
      EXPECT_FALSE(FileExists(dir_.File(c.absent)));
    }
  }
  // The spellings give the bytes of the glued forms.
  ASSERT_EQ(Run(kVqtool, {"quantize", "-S8", "-N5", "-J0", "in.ppm", "glued.ppm"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("spaced.ppm")), ReadFileBytes(dir_.File("glued.ppm")));
  ASSERT_EQ(Run(kVqtool, {"blocks", "--colour", "in.ppm", "colour"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("color.ts")), ReadFileBytes(dir_.File("colour.ts")));
}

TEST_F(FrontEndTest, QuantizeRunsOnEveryProcessorByDefaultWithTheBytesOfOneThread) {
  // In a child: the worker count that the command left set, against every processor.
  const RunResult run = testutil::RunInChild(
      [&] {
        std::vector<std::string> args = {"vqtool", "quantize", "-S8",
                                         "-N20",   "in.ppm",   "every.ppm"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (VqtoolMain(static_cast<int>(args.size()), argv.data()) != 0) return 2;
        return platform::WorkerThreads() == platform::AvailableProcessorCount() ? 0 : 1;
      },
      dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Run(kVqtool, {"quantize", "-S8", "-N20", "-J1", "in.ppm", "one.ppm"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("every.ppm")), ReadFileBytes(dir_.File("one.ppm")));
}

TEST(TimeBudget, CountsFromTheLimitsNotFromTheSearchStart) {
  // The limits are given when a command starts; work before the search (here a pause longer than
  // the budget) is part of the budget, so the search stops after its first iteration.  The search
  // used to count from its own start and ran 50 ms of iterations after the pause.
  const RunResult run = testutil::RunInChild([] {
    Codebook set;
    CreateNewTrainingSet(set, 400, 2, 1, 2, 0, 1000, 0, "");
    for (int32_t i = 0; i < set.BookSize; i++) {
      set.Book[i].Vector[0] = (i * 37) % 1000;
      set.Book[i].Vector[1] = (i * 91) % 1000;
      set.Book[i].Freq = 1;
    }
    set.TotalFreq = set.BookSize;
    SetLSParameters(0, kRandomSwap, 2, 30000, 16, 16, 0);
    SetLSSeed(5);
    SetLSRunLimits(0, 0.05);
    usleep(100000);
    ConvergenceTrace trace;
    SetLSTrace(&trace);
    Codebook codebook;
    Partitioning partitioning;
    CreateNewCodebook(codebook, 16, set);
    CreateNewPartitioning(partitioning, set, 16);
    double error = 0;
    const int result = IterateByLocalSearch(set, codebook, partitioning, 0, &error);
    SetLSTrace(nullptr);
    return result == -2 && trace.Rows.size() == 2 ? 0 : static_cast<int>(trace.Rows.size()) + 10;
  });
  EXPECT_EQ(run.status, 0) << "rows of the record + 10 (or not stopped): " << run.status;
}

// ---- the progress line --------------------------------------------------------------------------

// A run with standard error on a pseudo-terminal (and standard output too when `bothOnTerminal`,
// else in the file "stdout" of the folder) of `columns` columns (0: the terminal says none);
// returns what the terminal received.
std::string RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder, bool bothOnTerminal, int columns = 0) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = columns > 0 ? 24 : 0;
  ioctl(master, TIOCSWINSZ, &size);
  const std::string slaveName = ptsname(master);
  std::vector<std::string> all = args;
  std::vector<char*> argv = testutil::Argv(program, all);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || chdir(folder.c_str()) != 0) _exit(120);
    const int out = bothOnTerminal ? slave : open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    received.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) received += "<exit status not 0>";
  return received;
}

// The terminal's text with the line ends as the program wrote them.
std::string WithoutCarriageReturnsBeforeLineFeeds(std::string text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  return plain;
}

constexpr const char* kClear = "\r\033[K";

// The output with every elapsed time ("h:mm:ss", whole wall-clock seconds) made "h:mm:ss": two runs
// differ in them whether or not a terminal is there.
std::string WithoutElapsedTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+:[0-9]{2}:[0-9]{2}"), "h:mm:ss");
}

// Splits the terminal's text at the clearing sequence: the pieces that are progress lines (they
// begin with the label) and the rest, joined, which is what the program printed otherwise.  A
// progress line kept `prefix` (the text of standard output on its row) before itself, and the
// clearing draws it again: after a clearing it is not the program's output.
void SplitTerminal(const std::string& text, const std::string& label,
                   std::vector<std::string>& progress, std::string& other,
                   const std::string& prefix = "") {
  std::size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    const std::size_t next = text.find(kClear, at);
    std::string piece = text.substr(at, next == std::string::npos ? next : next - at);
    if (!first && !prefix.empty() && piece.rfind(prefix, 0) == 0) piece.erase(0, prefix.size());
    if (!first && piece.rfind(label, 0) == 0) {
      progress.push_back(piece);
    } else {
      other += piece;
    }
    first = false;
    if (next == std::string::npos) break;
    at = next + std::strlen(kClear);
  }
}

TEST(ProgressLine, TheTextNamesIterationsErrorTimeAndWhatIsLeft) {
  const struct {
    int64_t done, total;
    bool limit;
    double error, elapsed, budgetLeft;
    bool budget;
    const char* text;
  } cases[] = {
      {0, 100, false, 131.669, 0.2, 0, false,
       "iteration 0 of 100, best error 131.6690, 0.2 s elapsed"},
      {25, 100, false, 80.5, 10.0, 0, false,
       "iteration 25 of 100, best error 80.5000, 10.0 s elapsed, about 30.0 s left"},
      {10, 1000, true, 76.25, 3725.0, 0, false,
       "iteration 10 of at most 1000, best error 76.2500, 1:02:05 elapsed, at most 102:26:15 "
       "left"},
      {7, kProgressNoTotal, false, 9.5, 2.5, 7.6, true,
       "iteration 7, best error 9.5000, 2.5 s elapsed, 7.6 s of the time budget left"},
      {5, 10, false, 1.0, 59.96, 0, false,
       "iteration 5 of 10, best error 1.0000, 0:00:59 elapsed, about 0:00:59 left"},
  };
  for (const auto& c : cases) {
    char text[256];
    FormatProgressText(text, sizeof text, "iteration", c.done, c.total, c.limit, c.error, c.elapsed,
                       c.budgetLeft, c.budget);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(ProgressLine, OnATerminalOnlyAndNeverInTheStoredOutput) {
  TempDir dir;
  WriteFileBytes(dir.File("in.ppm"), ColourImage());
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string label;
    std::string file;    // the output whose bytes must not depend on the terminal
    std::string prefix;  // what the line keeps before itself when standard output shares the row
  } cases[] = {
      {kTovek, {"-R1", "-S16", "-N60", "-O", kSample, "t"}, "iteration ", "t.cb", ""},
      {kGla, {"-R1", "-S16", "-O", kSample, "g"}, "GLA iteration ", "g.cb", ""},
      {kVqtool,
       {"quantize", "-O", "-S8", "-N30", "in.ppm", "q.ppm"},
       "iteration ",
       "q.ppm",
       "Search error per element: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + c.file);
    // The plain run: standard error a pipe.  Nothing is added there.
    testutil::RunOptions options;
    options.workingDir = dir.path();
    const RunResult plain = testutil::RunProgram(c.program, c.args, options);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    const std::string plainFile = ReadFileBytes(dir.File(c.file));

    // Standard error on a terminal, standard output in a file: the same output bytes and files,
    // and on the terminal only progress lines, each drawn over the last, the last one cleared.
    const std::string terminal = RunOnTerminal(c.program, c.args, dir.path(), false);
    EXPECT_EQ(WithoutElapsedTimes(ReadFileBytes(dir.File("stdout"))),
              WithoutElapsedTimes(plain.out));
    EXPECT_EQ(ReadFileBytes(dir.File(c.file)), plainFile);
    std::vector<std::string> lines;
    std::string other;
    SplitTerminal(terminal, c.label, lines, other);
    EXPECT_EQ(other, "") << terminal;
    ASSERT_FALSE(lines.empty()) << terminal;
    EXPECT_TRUE(std::regex_match(lines.front(),
                                 std::regex(c.label + "0 of (at most )?[0-9]+, best "
                                                      "error +[0-9]+\\.[0-9]{4}, [0-9]+\\.[0-9] s "
                                                      "elapsed")))
        << lines.front();
    EXPECT_EQ(terminal.substr(terminal.size() - std::strlen(kClear)), kClear);

    // Both on the terminal: without the progress lines it is exactly the plain output.
    const std::string both = RunOnTerminal(c.program, c.args, dir.path(), true);
    lines.clear();
    other.clear();
    SplitTerminal(WithoutCarriageReturnsBeforeLineFeeds(both), c.label, lines, other, c.prefix);
    EXPECT_FALSE(lines.empty()) << both;
    EXPECT_EQ(WithoutElapsedTimes(other), WithoutElapsedTimes(plain.out));

    // On a narrow terminal the line is cut so that it never wraps (a wrapped line could not be
    // cleared).
    lines.clear();
    other.clear();
    SplitTerminal(RunOnTerminal(c.program, c.args, dir.path(), false, 30), c.label, lines, other);
    ASSERT_FALSE(lines.empty());
    for (const std::string& text : lines) EXPECT_LE(text.size(), 29u) << text;
  }
}

// ---- the convergence record ---------------------------------------------------------------------

TEST(ConvergenceRecord, RowsAreTheIterationLinesAndThePlotDrawsThemAll) {
  TempDir dir;
  testutil::RunOptions options;
  options.workingDir = dir.path();
  const RunResult run = testutil::RunProgram(
      kVqtool, {"search", "--seed", "3", "-S16", "-N40", "-Q4", "--trace", "a.csv", kSample, "o"},
      options);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string csv = ReadFileBytes(dir.File("a.csv"));
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "iteration,seconds,error,accepted");
  // Every row against the iteration line of the same number: its best error and its mark.
  const std::regex row("([0-9]+),([0-9]+\\.[0-9]{6}),([0-9]+\\.[0-9]{4}),([01])");
  const std::regex printed(
      " *([0-9]+): best= *([0-9]+\\.[0-9]{4})  curr= *[0-9.]+  \\(([-+])\\).*");
  std::vector<std::smatch> shown;
  std::istringstream out(run.out);
  std::vector<std::string> outLines;
  for (std::string text; std::getline(out, text);) {
    if (std::regex_match(text, printed)) outLines.push_back(text);
  }
  ASSERT_EQ(outLines.size(), 41u) << run.out;
  double previousSeconds = 0;
  int32_t count = 0;
  for (; std::getline(lines, line); count++) {
    std::smatch r;
    ASSERT_TRUE(std::regex_match(line, r, row)) << line;
    std::smatch p;
    ASSERT_TRUE(std::regex_match(outLines[count], p, printed));
    EXPECT_EQ(r[1].str(), std::to_string(count));
    EXPECT_EQ(r[1].str(), p[1].str());
    EXPECT_EQ(r[3].str(), p[2].str()) << line << " / " << outLines[count];
    EXPECT_EQ(r[4].str(), count > 0 && p[3].str() == "+" ? "1" : "0") << line;
    const double seconds = std::stod(r[2].str());
    EXPECT_GE(seconds, previousSeconds);
    previousSeconds = seconds;
  }
  EXPECT_EQ(count, 41);

  // A second record, and both in one picture.
  ASSERT_EQ(testutil::RunProgram(kVqtool,
                                 {"search", "--seed", "4", "-S16", "-N20", "-Q0", "-O", "--trace",
                                  "b.csv", kSample, "o"},
                                 options)
                .status,
            0);
  const RunResult plot =
      testutil::RunProgram(kVqtool, {"plot", "--trace", "a.csv", "b.csv", "chart.svg"}, options);
  ASSERT_EQ(plot.status, 0) << plot.err;
  EXPECT_EQ(plot.out, "chart.svg: 2 convergence records drawn\n");
  const std::string svg = ReadFileBytes(dir.File("chart.svg"));
  EXPECT_TRUE(Contains(svg, "time since the search started (seconds, logarithmic)"));
  EXPECT_TRUE(Contains(svg, "best error per element"));
  EXPECT_TRUE(Contains(svg, ">a.csv: ") && Contains(svg, ">b.csv: ")) << svg;
  std::size_t paths = 0;
  for (std::size_t at = svg.find("<path stroke="); at != std::string::npos;
       at = svg.find("<path stroke=", at + 1)) {
    paths++;
  }
  EXPECT_EQ(paths, 2u);
  // The same as a raster picture: the colours of both records and the texts are in it.
  if (PngSupported()) {
    const RunResult png =
        testutil::RunProgram(kVqtool, {"plot", "--trace", "a.csv", "b.csv", "chart.png"}, options);
    ASSERT_EQ(png.status, 0) << png.err;
    Image picture{};
    FILE* in = std::fopen(dir.File("chart.png").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ReadImage(in, "chart.png", picture);
    std::fclose(in);
    EXPECT_EQ(picture.Width, kTraceChartWidth);
    EXPECT_EQ(picture.Height, kTraceChartHeight);
    const int32_t colours[3][3] = {{0x1f, 0x77, 0xb4}, {0xd6, 0x27, 0x28}, {0, 0, 0}};
    for (const auto& colour : colours) {
      int64_t count = 0;
      for (int64_t p = 0; p < int64_t{picture.Width} * picture.Height; p++) {
        const uint16_t* pixel = picture.Samples + 3 * p;
        count += pixel[0] == colour[0] && pixel[1] == colour[1] && pixel[2] == colour[2];
      }
      EXPECT_GT(count, 100) << colour[0] << "," << colour[1] << "," << colour[2];
    }
    FreeImage(picture);
  }

  // What the record and the plot refuse.
  WriteFileBytes(dir.File("bad.csv"), "iteration,seconds,error,accepted\n0,0.1,5.0,1\n1,x,4,0\n");
  WriteFileBytes(dir.File("other.csv"), "a,b\n1,2\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"search", "--seed", "1", "-S4", "--trace", "o.cb", kSample, "o"},
       "ERROR: Input and output filenames should be different."},
      {{"search", "--seed", "1", "-S4", "--trace", "a.csv", kSample, "o2"},
       "ERROR: File already exists: a.csv"},
      {{"plot", "--trace", "bad.csv", "x.svg"}, "ERROR: bad.csv, line 3:"},
      {{"plot", "--trace", "other.csv", "x.svg"}, "ERROR: other.csv is not a convergence record"},
      {{"plot", "-O", "--trace", "a.csv", "a.csv"},
       "ERROR: Input and output filenames should be different."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string before = ReadFileBytes(dir.File("a.csv"));
    const RunResult failed = testutil::RunProgram(kVqtool, c.args, options);
    EXPECT_EQ(failed.status, 255);
    EXPECT_TRUE(Contains(failed.err, c.err)) << failed.err;
    EXPECT_EQ(ReadFileBytes(dir.File("a.csv")), before);
    EXPECT_FALSE(FileExists(dir.File("x.svg")));
  }
}

}  // namespace
