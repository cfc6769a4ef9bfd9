// The toolkit's version, set once in the top-level CMakeLists.txt (project VERSION), and the
// "--version" answer that every program gives.
#pragma once

#ifndef VQ_VERSION
#error "VQ_VERSION is set by the build (project VERSION in CMakeLists.txt)"
#endif

// The version as "major.minor.patch".
inline constexpr char kToolkitVersion[] = VQ_VERSION;

// True for the argument "--version".
bool IsVersionRequest(const char* argument);

// Prints "<program> (vq) <version>\n" on standard output, the program being the last path
// component of programPath (argv[0]), and ends the program with status 0.
[[noreturn]] void PrintVersionAndExit(const char* programPath);
