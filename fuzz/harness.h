// Shared frame of the fuzz targets.
//
// The program's fatal paths end the process through ExitProcessing; a fuzzer must keep running, so
// RunGuarded() installs an exit hook that throws, catches it, and then undoes what the fatal path
// left behind: every counted block still allocated is released and every stream still open is
// closed (an unfinished output file is discarded, as an exit would have done).  An input that
// returns normally must have released every block itself: a leak is reported as a crash.
//
// The targets are linked with -Wl,--wrap for allocatememory, allocatememoryarray, deallocate,
// fopen, fdopen and fclose, so the harness sees every block and stream of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// How a guarded run ended.
struct Outcome {
  bool fatal = false;  // ended through ExitProcessing
  int status = 0;      // the status passed to ExitProcessing
};

// Runs `body` (a plain function with a context pointer) under the guard described above.
Outcome RunGuarded(void (*body)(void* context), void* context);

template <class F>
Outcome RunGuarded(F& function) {
  return RunGuarded([](void* c) { (*static_cast<F*>(c))(); }, &function);
}

// A folder of this process under the system's temporary folder, created on first use; files of a
// run go there.  The folder is removed when the process ends normally.
const std::string& WorkFolder();

// Writes the bytes to WorkFolder()/name and returns the path.
std::string WriteInput(const std::string& name, const uint8_t* data, std::size_t size);

// Removes a file of the work folder if it exists.
void RemoveFile(const std::string& path);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Splits the bytes at zero bytes into at most maxArgs arguments behind the program name (argv[0]),
// for the command-line targets.  The returned vector owns the texts; Argv() gives the array.
class Arguments {
 public:
  Arguments(const char* program, const uint8_t* data, std::size_t size, std::size_t maxArgs);
  int Argc() const { return static_cast<int>(texts_.size()); }
  char** Argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Prints the message and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void Fail(const char* message);

}  // namespace fuzz
