// vqtool search: tovek run with a seed from the command line.
#include "search.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "file.h"
#include "interfc.h"
#include "ls.h"
#include "number.h"
#include "param.h"
#include "tovek.h"
#include "trace.h"
#include "version.h"

namespace {

constexpr const char* kUsage =
    "Usage: vqtool search --seed N [--time SECONDS] [--iterations N] [--trace FILE]\n"
    "                     [tovek's options and names]\n"
    "  --time SECONDS   stop after the iteration that passes this many seconds (as Esc does)\n"
    "  --iterations N   run N iterations (1..1000000000) in place of -N\n"
    "  --trace FILE     write one CSV row per iteration: iteration,seconds,error,accepted\n"
    "  Defaults reproduce the reference search; -I1 -M4 reach a good codebook sooner on short\n"
    "  budgets.\n";

constexpr int32_t kMostIterations = 1000000000;

// A seed from 1 to 2147483647 (0 would mean a seed from the clock).
int32_t ParseSeed(const char* text) {
  const ParsedNumber seed = ParsePositiveNumber(text);
  if (!seed.Parsed) {
    FatalError("ERROR: invalid seed \"%s\": give a number from 1 to 2147483647.\n%s", text, kUsage);
  }
  return seed.Value;
}

// A number of iterations from 1 to kMostIterations.
int32_t ParseIterations(const char* text) {
  const ParsedNumber count = ParsePositiveNumber(text);
  if (!count.Parsed || count.Value > kMostIterations) {
    FatalError("ERROR: invalid iteration count \"%s\": give a number from 1 to 1000000000.\n%s",
               text, kUsage);
  }
  return count.Value;
}

// Whether one of tovek's arguments argv[1 .. argc - 1] sets the iterations (-N).
bool GivesIterationCount(int argc, char* const* argv) {
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && std::toupper(static_cast<unsigned char>(argv[i][1])) == 'N') {
      return true;
    }
  }
  return false;
}

// Whether one of tovek's arguments argv[1 .. argc - 1] is -O.
bool GivesOverwrite(int argc, char* const* argv) {
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && std::toupper(static_cast<unsigned char>(argv[i][1])) == 'O') {
      return true;
    }
  }
  return false;
}

// The trace file must differ from every name of the run, as tovek completes them (.ts, .cb, the
// partitioning .pa), and must not exist without -O; it must be a name that can be written.
void CheckTraceName(const char* traceName, int argc, char* const* argv) {
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-') continue;
    const std::string name = argv[i];
    for (const std::string& candidate :
         {name, CompleteFileName(name, "ts"), CompleteFileName(name, "cb"),
          DerivedFileName(CompleteFileName(name, "cb"), "pa")}) {
      if (EqualFileNames(traceName, candidate.c_str()) || SameFile(traceName, candidate.c_str())) {
        FatalError("%s", kNameClashMessage);
      }
    }
  }
  CheckOutputBeforeRun(traceName, GivesOverwrite(argc, argv) ? 1 : 0,
                       ExistingOutput::kReadableFile);
}

// A time in seconds above 0: digits with at most one decimal point, at most 10000000.
double ParseSeconds(const char* text) {
  double seconds = 0.0;
  double scale = 0.0;  // 0 before the decimal point, then the place of the next digit
  bool digits = false;
  bool valid = text[0] != '\0';
  for (const char* c = text; *c != '\0' && valid; ++c) {
    if (*c == '.' && scale == 0.0) {
      scale = 0.1;
    } else if (*c >= '0' && *c <= '9') {
      digits = true;
      if (scale == 0.0) {
        seconds = seconds * 10.0 + (*c - '0');
      } else {
        seconds += scale * (*c - '0');
        scale /= 10.0;
      }
      valid = seconds <= 1e7;
    } else {
      valid = false;
    }
  }
  if (!valid || !digits || seconds <= 0.0) {
    FatalError(
        "ERROR: invalid time \"%s\": give the seconds as a number above 0, such as 2 or 0.5.\n%s",
        text, kUsage);
  }
  return seconds;
}

// The value of option `name` at argv[i], given as "name VALUE" or "name=VALUE", or null when
// argv[i] is not that option; i moves past a separate value.
const char* OptionValue(int argc, char** argv, int& i, const char* name) {
  const std::size_t length = std::strlen(name);
  if (std::strcmp(argv[i], name) == 0) {
    if (i + 1 >= argc) FatalError("ERROR: the option %s needs a value.\n%s", argv[i], kUsage);
    return argv[++i];
  }
  if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
    return argv[i] + length + 1;
  }
  return nullptr;
}

}  // namespace

int SearchWithSeed(int argc, char** argv) {
  // The seed's arguments are taken out of argv in place, so that tovek sees only its own.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "-H") == 0 ||
        std::strcmp(argv[i], "-?") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("%s", kUsage);
      ExitProcessing(0);
    }
    // The program's version, not that of tovek's table, whose argv[0] is the command's name here.
    if (IsVersionRequest(argv[i])) PrintVersionAndExit("vqtool");
  }
  int32_t seed = 0;
  int32_t iterations = 0;
  double seconds = 0.0;
  const char* traceName = nullptr;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (const char* value = OptionValue(argc, argv, i, "--seed")) {
      if (seed != 0) FatalError("ERROR: %s: the seed is given twice.\n%s", value, kUsage);
      seed = ParseSeed(value);
    } else if (const char* count = OptionValue(argc, argv, i, "--iterations")) {
      if (iterations != 0) {
        FatalError("ERROR: %s: the iteration count is given twice.\n%s", count, kUsage);
      }
      iterations = ParseIterations(count);
    } else if (const char* trace = OptionValue(argc, argv, i, "--trace")) {
      if (traceName != nullptr) {
        FatalError("ERROR: %s: the trace file is given twice.\n%s", trace, kUsage);
      }
      traceName = trace;
    } else if (const char* time = OptionValue(argc, argv, i, "--time")) {
      if (seconds != 0.0) FatalError("ERROR: %s: the time is given twice.\n%s", time, kUsage);
      seconds = ParseSeconds(time);
    } else {
      argv[kept++] = argv[i];
    }
  }
  if (seed == 0) FatalError("ERROR: vqtool search needs --seed N.\n%s", kUsage);
  // tovek's own seed option would give the seed a second time.
  for (int i = 1; i < kept; i++) {
    if (argv[i][0] == '-' && std::toupper(static_cast<unsigned char>(argv[i][1])) == 'R') {
      FatalError("ERROR: %s: the seed is given twice.\n%s", argv[i], kUsage);
    }
  }
  argv[kept] = nullptr;
  // A time budget alone is the only limit: tovek's default of one iteration would end the search
  // long before the budget.
  if (seconds > 0.0 && iterations == 0 && !GivesIterationCount(kept, argv)) {
    iterations = kMostIterations;
  }
  SetLSRunLimits(iterations, seconds);
  if (traceName == nullptr) return TovekMain(kept, argv, seed);

  // The record is an output like the codebook: refused when it exists (without -O) or names one
  // of the run's files.
  CheckTraceName(traceName, kept, argv);
  ConvergenceTrace trace;
  SetLSTrace(&trace);
  const int status = TovekMain(kept, argv, seed);
  SetLSTrace(nullptr);
  FILE* out = OpenFile(traceName, kFileModeWrite, GivesOverwrite(kept, argv) ? 1 : 0);
  WriteTraceCsv(out, trace);
  if (FileClose(out) != 0) ExitProcessing(-1);
  return status;
}
