// vqtool search: tovek run with a seed from the command line.
#include "search.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "interfc.h"
#include "number.h"
#include "tovek.h"

namespace {

constexpr const char* kUsage = "Usage: vqtool search --seed N [tovek's options and names]\n";

// A seed from 1 to 2147483647 (0 would mean a seed from the clock).
int32_t ParseSeed(const char* text) {
  const ParsedNumber seed = ParsePositiveNumber(text);
  if (!seed.Parsed) {
    FatalError("ERROR: invalid seed \"%s\": give a number from 1 to 2147483647.\n%s", text, kUsage);
  }
  return seed.Value;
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
  }
  int32_t seed = 0;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const char* value = nullptr;
    if (std::strcmp(argv[i], "--seed") == 0) {
      if (i + 1 >= argc) FatalError("ERROR: the option %s needs a value.\n%s", argv[i], kUsage);
      value = argv[++i];
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      value = argv[i] + 7;
    } else {
      argv[kept++] = argv[i];
      continue;
    }
    if (seed != 0) FatalError("ERROR: %s: the seed is given twice.\n%s", value, kUsage);
    seed = ParseSeed(value);
  }
  if (seed == 0) FatalError("ERROR: vqtool search needs --seed N.\n%s", kUsage);
  // tovek's own seed option would give the seed a second time.
  for (int i = 1; i < kept; i++) {
    if (argv[i][0] == '-' && std::toupper(static_cast<unsigned char>(argv[i][1])) == 'R') {
      FatalError("ERROR: %s: the seed is given twice.\n%s", argv[i], kUsage);
    }
  }
  argv[kept] = nullptr;
  return TovekMain(kept, argv, seed);
}
