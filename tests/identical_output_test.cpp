// The table of expected results, tests/expected/cases.txt: real runs of tovek, gla and vqtool on
// fixed inputs and seeds, each with the outputs, digests, exit status and first message lines they
// must give.  The fast paths must not change any of them.  The table's own header describes its
// lines; each case is one test here, named after the case, so adding a case needs no code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"
#include "tovek.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

const std::string kExpected = std::string(VQ_EXPECTED_DIR) + "/";

// One line of a case after its keyword, split into words.
struct Line {
  int number = 0;
  std::string keyword;
  std::vector<std::string> words;
  std::string rest;  // the text after the keyword and one blank, as it stands
};

// One case of the table.
struct Case {
  std::string name;
  std::string origin;
  std::vector<Line> lines;
};

// A failing case is shown by its name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Splits at blanks; "..." is one word with its blanks (no escapes).
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
    } else if (text[at] == '"') {
      const std::size_t end = text.find('"', at + 1);
      words.push_back(text.substr(at + 1, end == std::string::npos ? end : end - at - 1));
      at = end == std::string::npos ? text.size() : end + 1;
    } else {
      const std::size_t end = std::min(text.find(' ', at), text.size());
      words.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return words;
}

// The cases of the table in their order; a line before the first case, other than a comment or a
// blank one, is kept as a case of that line's number so that the test reports it.
std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  std::ifstream in(kExpected + "cases.txt");
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty() || text[0] == '#') continue;
    Line line;
    line.number = number;
    const std::size_t blank = text.find(' ');
    line.keyword = text.substr(0, blank);
    line.rest = blank == std::string::npos ? "" : text.substr(blank + 1);
    line.words = Words(line.rest);
    if (line.keyword == "case") {
      cases.push_back({line.rest, "", {}});
    } else if (cases.empty()) {
      cases.push_back({"line_" + std::to_string(number), "", {line}});
    } else if (line.keyword == "origin") {
      cases.back().origin = line.rest;
    } else {
      cases.back().lines.push_back(line);
    }
  }
  return cases;
}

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

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The program's path for a name of the table; empty for an unknown name.
std::string ProgramPath(const std::string& name) {
  const std::map<std::string, std::string> programs = {{"gla", VQ_GLA_PATH},
                                                       {"vqtool", VQ_VQTOOL_PATH}};
  const auto found = programs.find(name);
  return found == programs.end() ? "" : found->second;
}

int64_t FixedClock() {
  return 1;
}
int64_t NoProcessId() {
  return 0;
}

// tovek in a child process with the clock stopped at 1 and the process id 0: its seed is 1 and
// every time it prints is 0:00:00.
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

std::string Expand(std::string word) {
  const std::string data = "$DATA";
  if (word.rfind(data, 0) == 0) word = std::string(VQ_DATA_DIR) + word.substr(data.size());
  return word;
}

class ExpectedResultsTest : public testing::TestWithParam<Case> {
 protected:
  // The bytes a check names: stdout, stderr or a file of the run's folder.
  std::string Output(const std::string& what) const {
    if (what == "stdout") return run_.out;
    if (what == "stderr") return run_.err;
    return ReadFileBytes(dir_.File(what));
  }
  bool Exists(const std::string& what) const {
    return what == "stdout" || what == "stderr" || FileExists(dir_.File(what));
  }

  // Runs every run line in turn; all but the last must succeed.
  void RunAll(const std::vector<const Line*>& runs) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Line& line = *runs[i];
      ASSERT_FALSE(line.words.empty()) << "line " << line.number << ": run without a program";
      std::vector<std::string> args;
      for (std::size_t w = 1; w < line.words.size(); ++w) args.push_back(Expand(line.words[w]));
      if (line.words[0] == "tovek") {
        run_ = RunTovek(args, dir_.path());
      } else {
        const std::string program = ProgramPath(line.words[0]);
        ASSERT_FALSE(program.empty()) << "line " << line.number << ": unknown program";
        run_ = testutil::Run(program, args, dir_.path());
      }
      if (i + 1 < runs.size()) {
        ASSERT_EQ(run_.status, 0) << "line " << line.number << " failed:\n" << run_.out << run_.err;
      }
    }
  }

  // Applies one check line to the last run; returns false for a line it does not know.
  bool Check(const Line& line) {
    const std::vector<std::string>& w = line.words;
    const std::size_t n = w.size();
    if (line.keyword == "status" && n == 1) {
      EXPECT_EQ(std::to_string(run_.status), w[0]) << run_.out << run_.err;
    } else if (line.keyword == "first-line" && n >= 1 && (w[0] == "stdout" || w[0] == "stderr")) {
      const std::string text = line.rest.substr(w[0].size() + (line.rest.size() > w[0].size()));
      EXPECT_EQ(FirstLine(Output(w[0])), text) << w[0];
    } else if (line.keyword == "empty" && n == 1) {
      EXPECT_EQ(Output(w[0]), "") << w[0];
    } else if (line.keyword == "same" && n == 2) {
      EXPECT_TRUE(Exists(w[0])) << w[0];
      const std::string expected = ReadFileBytes(kExpected + w[1]);
      EXPECT_FALSE(expected.empty()) << "expected file " << w[1] << " is missing or empty";
      EXPECT_EQ(Output(w[0]), expected) << w[0] << " differs from " << w[1];
    } else if (line.keyword == "digest" && n == 2) {
      EXPECT_TRUE(Exists(w[0])) << w[0];
      EXPECT_EQ(Hex(Fingerprint(Output(w[0]))), w[1]) << w[0];
    } else if (line.keyword == "digest-from" && n == 3) {
      const std::string bytes = Output(w[0]);
      const std::size_t at = bytes.find(w[1]);
      EXPECT_NE(at, std::string::npos) << w[0] << " has no \"" << w[1] << "\"";
      const std::string from = at == std::string::npos ? bytes : bytes.substr(at);
      EXPECT_EQ(Hex(Fingerprint(from)), w[2]) << w[0] << " from \"" << w[1] << "\":\n" << from;
    } else if (line.keyword == "absent" && n == 1) {
      EXPECT_FALSE(FileExists(dir_.File(w[0]))) << w[0];
    } else {
      return false;
    }
    return true;
  }

  TempDir dir_;
  RunResult run_;
};

TEST_P(ExpectedResultsTest, RunGivesTheExpectedResults) {
  const Case& c = GetParam();
  EXPECT_FALSE(c.origin.empty()) << "case " << c.name << " does not say where it came from";
  std::vector<const Line*> runs;
  std::vector<const Line*> checks;
  for (const Line& line : c.lines) {
    if (line.keyword == "input") {
      ASSERT_EQ(line.words.size(), 1u) << "line " << line.number;
      const std::string bytes = ReadFileBytes(kExpected + line.words[0]);
      ASSERT_FALSE(bytes.empty()) << "line " << line.number << ": no input " << line.words[0];
      WriteFileBytes(dir_.File(line.words[0]), bytes);
    } else {
      (line.keyword == "run" ? runs : checks).push_back(&line);
    }
  }
  ASSERT_FALSE(runs.empty()) << "case " << c.name << " runs nothing";
  ASSERT_FALSE(checks.empty()) << "case " << c.name << " checks nothing";
  RunAll(runs);
  if (HasFatalFailure()) return;
  for (const Line* line : checks) {
    EXPECT_TRUE(Check(*line)) << "line " << line->number << ": unknown check " << line->keyword;
  }
}

// An unreadable table would leave no case to run.
TEST(ExpectedResultsTable, IsFoundAndRead) {
  EXPECT_FALSE(ReadCases().empty()) << kExpected << "cases.txt";
}

INSTANTIATE_TEST_SUITE_P(Table, ExpectedResultsTest, testing::ValuesIn(ReadCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
