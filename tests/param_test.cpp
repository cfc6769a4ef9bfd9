/*
 * Checks the option table that describes a program's command line: the usage text made from it,
 * the parsing of options and names into the table and the file name slots, the settings list and
 * the saved option block. The selected table and its values are shared state, so the fixture
 * selects tovek's table and restores the defaults before each of its tests. One plain test
 * installs a table of its own instead. Calls that should succeed run in the test process with
 * standard output captured; calls that should fail end their process, so they run in death tests
 * that check exit code and message.
 */
#include "param.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tovek.h"

namespace {

// The usage text of tovek, exactly as printed.
const char* const kTovekUsage =
    "\n"
    "TOVEK   Version 0.06   5.3.99\n"
    "LS - Local Search algorithm using Swapping Techniques.\n"
    "Usage: TOVEK [-option] <training set> <codebook>\n"
    "For example: TOVEK bridge tmp\n"
    "\n"
    "  Options:\n"
    "  -Gn              = Number of GLA iterations (0..30000, default=2)\n"
    "  -In              = Initial codebook (0..3, default=0)\n"
    "  -Jn              = Number of threads (0..1024, default=0)\n"
    "  -Kn              = Checkpoint interval in seconds (0..86400, default=0)\n"
    "  -Mn              = Swapping method\n"
    "                            0 = No swapping\n"
    "                            1 = Random swap (default)\n"
    "                            2 = Deterministic swap\n"
    "                            3 = Tabu swap\n"
    "                            4 = Error-weighted swap\n"
    "  -Nn              = Number of iterations (0..30000, default=1)\n"
    "  -O               = Overwrite existing file (default=NO)\n"
    "  -P               = Save partition file (default=NO)\n"
    "  -Qn              = Quiet level (0..99, default=2)\n"
    "  -Rn              = Random seed (0..2147483647, default=0)\n"
    "  -Sn1,n2          = Codebook size (default=NO)\n"
    "                      n1: Book size (min) (1..30000, default=256)\n"
    "                      n2: Book size (max) (0..30000, default=0)\n"
    "\n"
    "TOVEK   Version 0.06   5.3.99\n";

// Argument vectors as the program receives them: a program name, then the arguments.
struct Args {
  // The program name goes in before any pointer is taken, because inserting moves the strings and
  // would leave earlier pointers dangling. The pointers refer to this object's own strings, so a
  // copy of the object would still point into the one it was copied from. No null pointer ends the
  // list; argc is its only bound.
  explicit Args(std::vector<std::string> arguments) : strings(std::move(arguments)) {
    strings.insert(strings.begin(), "tovek");
    for (const auto& s : strings) pointers.push_back(s.c_str());
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  const char* const* argv() const { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<const char*> pointers;
};

// The three name slots of tovek in command line order. The 1 marks the middle slot, the input
// codebook, as the one that stays empty when only two names are given. Parsing writes into the
// slots, so each run gets fresh ones.
struct Slots {
  FileNameSlot slots[3] = {
      {"", "ts", 0, kInputFile}, {"", "cb", 1, kInputFile}, {"", "cb", 0, kOutputFile}};
};

// A regular expression that matches exactly the given text and nothing around it.
std::string Exactly(const std::string& text) {
  // The anchors make extra output before or after the message a failure. Characters with a meaning
  // in regular expressions get a backslash; unescaped, the brackets in "[0,4]" would match one
  // character instead of the printed range.
  std::string pattern = "^";
  for (char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// Death statements print on standard output; send it to standard error, where the death test
// looks.
void StdoutToStderr() {
  // Flushing comes first: text still buffered at this point would otherwise follow the new
  // descriptor to standard error and spoil the exact match. The redirection lasts for the rest of
  // the process, so this is called only inside death statements.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Element i holds row i + 1, since row 0 is not read: values[4] is row 5, the minimum book size,
// and values[6] is row 7, the -N count.
std::vector<int32_t> Values() {
  std::vector<int32_t> values;
  for (int row = 1; row <= 9; ++row) values.push_back(Value_(row));
  return values;
}

class ParamTest : public testing::Test {
 protected:
  // The order matters: the defaults are filled into whichever table is selected, and an earlier
  // test may have left another program's table or changed values behind.
  void SetUp() override {
    tovek::UseTovekParameters();
    SetDefaultValuesForParameters();
  }
};
using ParamDeathTest = ParamTest;

TEST_F(ParamTest, UsageTextIsGeneratedFromTheTable) {
  testing::internal::CaptureStdout();
  PrintInfo();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kTovekUsage);
}

// Lines follow the order of the table rows, unlike the usage text, which is sorted by letter. The
// maximum book size appears once it is set, the GLA line disappears at 0, and -q0 and -O add no
// line.
TEST_F(ParamTest, SettingsListShowsTheRowsThatTheValuesSelect) {
  const std::string size = "Book size (min)           = ";
  const std::string tail =
      "Number of iterations      = 1\n"
      "Swapping method           = Random swap\n"
      "Number of GLA iterations  = 2\n";
  const struct {
    std::vector<std::string> options;
    std::string expected;
  } cases[] = {
      {{}, size + "256\n" + tail},
      {{"-P"}, "Save partition file       = YES\n" + size + "256\n" + tail},
      {{"-S128,512"}, size + "128\nBook size (max)           = 512\n" + tail},
      {{"-G0", "-M3", "-N30000", "-q0", "-O"},
       size + "256\nNumber of iterations      = 30000\nSwapping method           = Tabu swap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> arguments = c.options;
    arguments.push_back("bridge");
    arguments.push_back("tmp");
    const Args args(arguments);
    Slots slots;
    // Nothing in this loop resets the values, so the expected texts also require parsing to start
    // from the defaults: the -P of the second case must not show in the third, nor the 128 of the
    // third in the fourth. The two names added above are needed because too few names would end
    // the process.
    ParseParameters(args.argc(), args.argv(), 3, slots.slots);
    testing::internal::CaptureStdout();
    PrintSelectedOptions();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST_F(ParamTest, OptionsSetTheirRows) {
  // Rows: Q O P S S1 S2 N M G; defaults 2 0 0 0 256 0 1 1 2.
  const struct {
    const char* option;
    std::vector<int32_t> values;
  } cases[] = {
      {"-q3", {3, 0, 0, 0, 256, 0, 1, 1, 2}},
      {"-Q99", {99, 0, 0, 0, 256, 0, 1, 1, 2}},
      {"-O", {2, 1, 0, 0, 256, 0, 1, 1, 2}},
      {"-O5", {2, 1, 0, 0, 256, 0, 1, 1, 2}},  // the 5 has no row
      {"-p", {2, 0, 1, 0, 256, 0, 1, 1, 2}},
      {"-S", {2, 0, 0, 1, 256, 0, 1, 1, 2}},
      {"-S256", {2, 0, 0, 1, 256, 0, 1, 1, 2}},
      {"-S64,", {2, 0, 0, 1, 64, 0, 1, 1, 2}},  // a trailing comma opens nothing
      {"-S128,512", {2, 0, 0, 1, 128, 512, 1, 1, 2}},
      {"-S7,0", {2, 0, 0, 1, 7, 0, 1, 1, 2}},
      {"-Sx30y,z40", {2, 0, 0, 1, 30, 40, 1, 1, 2}},  // other characters are skipped
      {"-S1,2,3,4", {2, 0, 0, 1, 1, 2, 1, 1, 2}},
      {"-N5,7", {2, 0, 0, 0, 256, 0, 5, 1, 2}},
      {"-N0", {2, 0, 0, 0, 256, 0, 0, 1, 2}},
      {"-n30000", {2, 0, 0, 0, 256, 0, 30000, 1, 2}},
      {"-M0", {2, 0, 0, 0, 256, 0, 1, 0, 2}},
      {"-M3", {2, 0, 0, 0, 256, 0, 1, 3, 2}},
      {"-G0", {2, 0, 0, 0, 256, 0, 1, 1, 0}},
      {"-G007", {2, 0, 0, 0, 256, 0, 1, 1, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // ParseOption changes only the rows of its own letter, so without this reset the 99 from
    // "-Q99" would still stand when "-O" is checked.
    SetDefaultValuesForParameters();
    ParseOption(c.option);
    EXPECT_EQ(Values(), c.values);
  }
}

TEST_F(ParamTest, OptionsApplyInOrderAndNamesMayStandAnywhere) {
  const Args first({"-S64", "-N5", "bridge", "-N9", "tmp"});
  Slots a;
  // The result counts the names, not the arguments: five arguments, three of them options, give 2.
  EXPECT_EQ(ParseParameters(first.argc(), first.argv(), 3, a.slots), 2);
  const std::vector<int32_t> values = Values();
  EXPECT_EQ(values[6], 9);  // the later -N wins
  EXPECT_EQ(values[4], 64);

  const Args second({"bridge", "-N9", "tmp", "-S64"});
  Slots b;
  ParseParameters(second.argc(), second.argv(), 3, b.slots);
  EXPECT_EQ(Values(), values);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(a.slots[s].FileName, b.slots[s].FileName);
}

// An empty number reads as -1, not as the default, so "-S,512" fails on S(1) although its default
// is 256. Numbers too large for 32 bits stop at 2147483647; if 4294967297 wrapped around, it would
// become 1 and pass as a valid -N. Letters are reported in upper case.
TEST_F(ParamDeathTest, BadOptionsEndWithTheirMessage) {
  const struct {
    const char* option;
    const char* message;
  } cases[] = {
      {"-S,512", "ERROR: Parameter S(1) = -1 is out of range [1,30000].\n"},
      {"-S0", "ERROR: Parameter S(1) = 0 is out of range [1,30000].\n"},
      {"-S1,30001", "ERROR: Parameter S(2) = 30001 is out of range [0,30000].\n"},
      {"-M5", "ERROR: Parameter M(1) = 5 is out of range [0,4].\n"},
      {"-I4", "ERROR: Parameter I(1) = 4 is out of range [0,3].\n"},
      {"-Q,", "ERROR: Parameter Q(1) = -1 is out of range [0,99].\n"},
      {"-N4294967297", "ERROR: Parameter N(1) = 2147483647 is out of range [0,30000].\n"},
      {"-S99999999999999999999999",
       "ERROR: Parameter S(1) = 2147483647 is out of range [1,30000].\n"},
      {"-X1", "ERROR: Unknown option -X found.\n"},
      {"-x", "ERROR: Unknown option -X found.\n"},
      {"-Q", "ERROR: Unknown option -Q found.\n"},  // Q takes only a number
      {"-", "ERROR: Unknown option - found.\n"},
      {"-5", "ERROR: Unknown option -5 found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The statement runs in a child process, so the exit does not end the test run and changes to
    // the table are lost with the child.
    EXPECT_EXIT(
        {
          StdoutToStderr();
          ParseOption(c.option);
        },
        testing::ExitedWithCode(255), Exactly(c.message));
  }
}

// A default extension is added only when the last part of the path has no full stop: "dir.v2/set"
// gains .ts, because the full stop belongs to the folder, while "out." already has one and stays
// as it is.
TEST_F(ParamTest, NamesFillTheSlotsAndGetTheirExtensions) {
  // 501 characters with a folder inside, which a short fixed-size name buffer would cut off.
  const std::string longName = std::string(300, 'n') + "/" + std::string(200, 'm');
  const struct {
    std::vector<std::string> arguments;
    std::string training, input, output;
  } cases[] = {
      {{"bridge", "tmp"}, "bridge.ts", "", "tmp.cb"},
      {{"a", "b", "c"}, "a.ts", "b.cb", "c.cb"},
      {{"data.trn", "../out/x"}, "data.trn", "", "../out/x.cb"},
      {{"dir.v2/set", "out."}, "dir.v2/set.ts", "", "out."},
      {{"bridge", "bridge"}, "bridge.ts", "", "bridge.cb"},  // the extensions tell them apart
      {{"x", "X.TS", "y"}, "x.ts", "X.TS", "y.cb"},          // two inputs may be one file
      {{longName, longName}, longName + ".ts", "", longName + ".cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Args args(c.arguments);
    Slots slots;
    // With two names the optional slot is skipped, and parsing must empty it; otherwise this old
    // name would pass for an input codebook.
    slots.slots[1].FileName = "stale";
    EXPECT_EQ(ParseParameters(args.argc(), args.argv(), 3, slots.slots),
              static_cast<int>(c.arguments.size()));
    EXPECT_EQ(slots.slots[0].FileName, c.training);
    EXPECT_EQ(slots.slots[1].FileName, c.input);
    EXPECT_EQ(slots.slots[2].FileName, c.output);
  }
}

// Names are compared after their extensions are added: "OUT" becomes "OUT.cb" and clashes with
// "out.cb". One name gives an error followed by the usage text, no name at all gives the usage
// text alone, and both exit with 255.
TEST_F(ParamDeathTest, WrongNamesEndWithTheirMessage) {
  const std::string clash = "ERROR: Input and output filenames should be different.\n";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"x", "y", "y"}, clash},
      {{"out.cb", "OUT"}, clash},  // letter case does not count
      {{"a", "B.cb", "b"}, clash},
      {{"a", "b", "c", "d"}, std::string("ERROR: Too many parameters\n\n") + kTovekUsage},
      {{"a", "-S5"}, std::string("ERROR: Too few parameters\n\n") + kTovekUsage},
      {{"-S5"}, kTovekUsage},
      {{}, kTovekUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Args args(c.arguments);
    EXPECT_EXIT(
        {
          StdoutToStderr();
          Slots slots;
          ParseParameters(args.argc(), args.argv(), 3, slots.slots);
        },
        testing::ExitedWithCode(255), Exactly(c.message));
  }
}

TEST_F(ParamTest, SavedBlockHoldsTheMarkedRowsBigEndian) {
  ParseOption("-S3,500");
  ParseOption("-N1000");
  ParseOption("-M3");
  ParseOption("-G7");
  ParseOption("-Q50");  // not a saved row
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  WriteOptions(file);
  // Six saved rows of two bytes each: S, its two sizes, N, M and G. For example, 500 is stored as
  // 0x01 0xF4, since 1 * 256 + 244 = 500.
  ASSERT_EQ(std::ftell(file), 12);
  // A stream opened for update must be repositioned between writing and reading.
  std::rewind(file);
  unsigned char bytes[12];
  ASSERT_EQ(std::fread(bytes, 1, 12, file), 12u);
  const unsigned char expected[12] = {0, 1, 0, 3, 0x01, 0xF4, 0x03, 0xE8, 0, 3, 0, 7};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 12),
            std::vector<unsigned char>(expected, expected + 12));

  // Clearing the values first shows that the ones found afterwards came from the file. Q comes
  // back as its default 2, not 50, because it was never saved.
  SetDefaultValuesForParameters();
  std::rewind(file);
  ReadOptions(file);
  std::fclose(file);
  EXPECT_EQ(Values(), (std::vector<int32_t>{2, 0, 0, 1, 3, 500, 1000, 3, 7}));
}

// A second program's table: a letter with four numbers and no letter row, a letter whose single
// number comes with a letter row, and an integer shown as NOT DEFINED.
ParameterRecord otherRows[] = {
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
    {"Annealing target", 'A', 1, kEnumerationParameter, 0, 0, 1, 1, 1, {"None", "Both"}, 0},
    {"Temperature", 'A', 2, kIntegerParameter, 0, -1, 9, -1, 1, {}, 0},
    {"Cooling", 'A', 3, kIntegerParameter, 0, 0, 1, 1, 0, {}, 0},
    {"Step", 'A', 4, kIntegerParameter, 0, 1, 1000000, 100, 0, {}, 0},
    {"Trace", 'T', 0, kFlagParameter, 0, 0, 1, 1, 0, {}, 0},
    {"Trace depth", 'T', 1, kIntegerParameter, 0, 0, 5, 3, 0, {}, 0},
    {" ", ' ', 0, kFlagParameter, 0, 0, 0, 0, 0, {}, 0},
};
// The blank first and last rows are marked too, yet the expected settings list has no line for
// them.
void OtherPrintingConditions() {
  for (auto& row : otherRows) row.ShallWePrint = 1;
}
// The row count of 8 includes the blank rows at both ends, so the real parameters are rows 1 to 6.
ParameterTable otherTable = {otherRows,
                             8,
                             "OTHER",
                             "Version 1",
                             "1.1.00",
                             "Another program.",
                             "<in> [<start>] <out>",
                             "in out",
                             OtherPrintingConditions};

// Letter A has no row numbered 0, so its heading stays empty and its four numbers are listed
// beneath; T has one, which supplies the heading. A value of -1 prints as NOT DEFINED, as a limit,
// a default or a setting.
TEST(ParamTable, AnyProgramTableDrivesUsageAndSettings) {
  SetParameterTable(&otherTable);
  SetDefaultValuesForParameters();
  testing::internal::CaptureStdout();
  PrintInfo();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nOTHER   Version 1   1.1.00\n"
            "Another program.\n"
            "Usage: OTHER [-option] <in> [<start>] <out>\n"
            "For example: OTHER in out\n"
            "\n  Options:\n"
            "  -A[n1,n2,..n4]   = \n"
            "                      n1: Annealing target\n"
            "                            0 = None\n"
            "                            1 = Both (default)\n"
            "                      n2: Temperature (NOT DEFINED..9, default=NOT DEFINED)\n"
            "                      n3: Cooling (0..1, default=1)\n"
            "                      n4: Step (1..1000000, default=100)\n"
            "  -Tn              = Trace (default=YES)\n"
            "                      n: Trace depth (0..5, default=3)\n"
            "\nOTHER   Version 1   1.1.00\n");

  // The empty second number becomes -1, which is in range for Temperature, so it is accepted here
  // where "-S,512" is refused. The third and fourth numbers keep their positions.
  const Args args({"-A0,,1,77", "-T2", "in", "out"});
  FileNameSlot slots[2] = {{"", "", 0, kInputFile}, {"", "", 0, kOutputFile}};
  EXPECT_EQ(ParseParameters(args.argc(), args.argv(), 2, slots), 2);
  EXPECT_EQ(slots[0].FileName, "in");  // no default extension
  testing::internal::CaptureStdout();
  PrintSelectedOptions();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Annealing target          = None\n"
            "Temperature               = NOT DEFINED\n"
            "Cooling                   = 1\n"
            "Step                      = 77\n"
            "Trace                     = YES\n"
            "Trace depth               = 2\n");
  EXPECT_STREQ(NameOfValue_(1, 1), "Both");
  // A value beyond the listed names gives an empty string.
  EXPECT_STREQ(NameOfValue_(1, 5), "");
}

TEST(ParamTable, DerivedNamesKeepFoldersAndAnyLength) {
  EXPECT_EQ(DerivedFileName("tmp.cb", "pa"), "tmp.pa");
  EXPECT_EQ(DerivedFileName("out", "pa"), "out.pa");
  EXPECT_EQ(DerivedFileName("data.v2/out.cb", "pa"), "data.v2/out.pa");
  const std::string longBase = std::string(4000, 'd') + "/" + std::string(1000, 'f');
  // The name is cut at the first full stop after the last slash, so ".x.cb" goes as a whole and
  // not just ".cb".
  EXPECT_EQ(DerivedFileName(longBase + ".x.cb", "pa"), longBase + ".pa");
}

}  // namespace
