// The "--version" answer of the programs.
#include "version.h"

#include <cstdio>
#include <cstring>

#include "interfc.h"

// Matches the version argument exactly and answers it: a path such as bin/gla prints as gla, and a
// null or empty name as vq.
bool IsVersionRequest(const char* argument) {
  return std::strcmp(argument, "--version") == 0;
}

void PrintVersionAndExit(const char* programPath) {
  const char* slash = programPath != nullptr ? std::strrchr(programPath, '/') : nullptr;
  const char* name = slash != nullptr ? slash + 1 : programPath;
  std::printf("%s (vq) %s\n", name != nullptr && *name != '\0' ? name : "vq", kToolkitVersion);
  ExitProcessing(0);
}
