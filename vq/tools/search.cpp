#include "search.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "interfc.h"
#include "tovek.h"

namespace {

constexpr const char* kUsage = "Usage: vqtool search --seed N [tovek's options and names]\n";

[[noreturn]] void SeedError(const char* format, const char* text) {
  ErrorMessage(format, text);
  FatalError("%s", kUsage);
}

// A seed from 1 to 2147483647 (0 would mean a seed from the clock).
int32_t ParseSeed(const char* text) {
  int64_t value = 0;
  if (*text == '\0') value = -1;
  for (const char* p = text; *p != '\0' && value >= 0; p++) {
    value = (*p >= '0' && *p <= '9') ? value * 10 + (*p - '0') : -1;
    if (value > 0x7FFFFFFF) value = -1;
  }
  if (value < 1) {
    SeedError("ERROR: invalid seed \"%s\": give a number from 1 to 2147483647.\n", text);
  }
  return static_cast<int32_t>(value);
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
      if (i + 1 >= argc) SeedError("ERROR: the option %s needs a value.\n", argv[i]);
      value = argv[++i];
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      value = argv[i] + 7;
    } else {
      argv[kept++] = argv[i];
      continue;
    }
    if (seed != 0) SeedError("ERROR: %s: the seed is given twice.\n", value);
    seed = ParseSeed(value);
  }
  if (seed == 0) SeedError("ERROR: %s needs --seed N.\n", "vqtool search");
  argv[kept] = nullptr;
  return TovekMain(kept, argv, seed);
}
