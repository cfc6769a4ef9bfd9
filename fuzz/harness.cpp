/*
 * Runs code under test so that a fatal exit becomes an exception and whatever the run still holds
 * can be found. The linker sends allocation, release and stream calls to the __wrap_ functions,
 * which keep two tables of live blocks and streams around the __real_ routines. RunGuarded
 * switches recording on, runs the body, then empties the tables after a fatal end or insists that
 * they are empty after a normal one. The remaining functions give the targets a scratch folder,
 * its files and an argv built from raw bytes.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"

// The real routines behind the linker's --wrap (mangled names of the counted allocator).
extern "C" {
void* __real__Z14allocatememorymPKci(std::size_t size, const char* moduleTag, int lineTag);
void* __real__Z19allocatememoryarraymmPKci(std::size_t count, std::size_t elementSize,
                                           const char* moduleTag, int lineTag);
void __real__Z10deallocatePv(void* block);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fdopen(int descriptor, const char* mode);
int __real_fclose(FILE* file);
}

namespace {

struct FatalExit {
  int status;
};

// What the code under test holds now; recorded only while a guarded run is active, so that the
// fuzzer's own files are never touched.
bool active = false;
// Both tables stay null until the first guarded run, so the wrappers that erase must test for
// null.
std::unordered_set<void*>* blocks = nullptr;
std::unordered_set<FILE*>* streams = nullptr;

void EnsureTables() {
  if (blocks == nullptr) blocks = new std::unordered_set<void*>;
  if (streams == nullptr) streams = new std::unordered_set<FILE*>;
}

[[noreturn]] void ThrowExit(int status) {
  throw FatalExit{status};
}

void* Record(void* block) {
  if (active && block != nullptr) blocks->insert(block);
  return block;
}

FILE* RecordStream(FILE* file) {
  if (active && file != nullptr) streams->insert(file);
  return file;
}

}  // namespace

extern "C" {
void* __wrap__Z14allocatememorymPKci(std::size_t size, const char* moduleTag, int lineTag) {
  return Record(__real__Z14allocatememorymPKci(size, moduleTag, lineTag));
}
void* __wrap__Z19allocatememoryarraymmPKci(std::size_t count, std::size_t elementSize,
                                           const char* moduleTag, int lineTag) {
  return Record(__real__Z19allocatememoryarraymmPKci(count, elementSize, moduleTag, lineTag));
}
// Erases even when no run is active; a block that was never recorded is simply not found.
void __wrap__Z10deallocatePv(void* block) {
  if (blocks != nullptr) blocks->erase(block);
  __real__Z10deallocatePv(block);
}
FILE* __wrap_fopen(const char* path, const char* mode) {
  return RecordStream(__real_fopen(path, mode));
}
FILE* __wrap_fdopen(int descriptor, const char* mode) {
  return RecordStream(__real_fdopen(descriptor, mode));
}
int __wrap_fclose(FILE* file) {
  if (streams != nullptr) streams->erase(file);
  return __real_fclose(file);
}
}

namespace fuzz {

// abort() runs no atexit handlers, so the work folder survives a reported failure.
void Fail(const char* message) {
  std::fprintf(stderr, "fuzz harness: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

Outcome RunGuarded(void (*body)(void* context), void* context) {
  EnsureTables();
  const MemoryCounters start = GetMemoryCounters();
  Outcome outcome;
  active = true;
  SetExitHookForTesting(ThrowExit);
  try {
    body(context);
  } catch (const FatalExit& exit) {
    outcome.fatal = true;
    outcome.status = exit.status;
  }
  // The hook and the recording go off before the cleanup, so nothing the cleanup opens or
  // allocates enters the tables.
  SetExitHookForTesting(nullptr);
  active = false;

  if (outcome.fatal) {
    // What the process exit would have done: unfinished outputs are discarded, inputs closed,
    // and the blocks are gone with the process.
    const std::unordered_set<FILE*> open = *streams;
    // Walks a copy, because a discard that reaches the wrapped fclose erases from streams and
    // would invalidate the iterator. Blocks are copied only afterwards, so one released by a
    // discard is not released twice.
    for (FILE* file : open) FileDiscard(file);
    streams->clear();
    const std::unordered_set<void*> left = *blocks;
    // Calls the real routine directly, leaving the table alone until the clear below.
    for (void* block : left) __real__Z10deallocatePv(block);
    blocks->clear();
  } else {
    if (!streams->empty()) Fail("a stream is still open after a run that ended normally");
    if (!blocks->empty()) Fail("a block is still allocated after a run that ended normally");
  }
  const MemoryCounters end = GetMemoryCounters();
  // Compares blocks held, not calls made: 10 allocated and 4 released at the start matches 25 and
  // 19 at the end, 6 held each time.
  if (end.allocated != start.allocated ||
      end.nallocated - end.ndeallocated != start.nallocated - start.ndeallocated) {
    Fail("the allocator's counters did not return to their start");
  }
  return outcome;
}

const std::string& WorkFolder() {
  // Never destroyed, so that the removal at exit can still use it.
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vqfuzz.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create the work folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(WorkFolder(), ignored);
    });
    return new std::string(pattern);
  }();
  return *folder;
}

std::string WriteInput(const std::string& name, const uint8_t* data, std::size_t size) {
  const std::string path = WorkFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so the test below also catches a write that fails only then.
  out.close();
  if (!out) Fail("cannot write the input file");
  return path;
}

void RemoveFile(const std::string& path) {
  unlink(path.c_str());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes "-a", 0, 0, "b" give the program name, "-a", an empty argument and "b"; a final zero
// byte adds no argument. The program name counts in texts_.size(), hence <= maxArgs in the loop.
Arguments::Arguments(const char* program, const uint8_t* data, std::size_t size,
                     std::size_t maxArgs) {
  texts_.emplace_back(program);
  std::size_t begin = 0;
  while (begin < size && texts_.size() <= maxArgs) {
    std::size_t end = begin;
    while (end < size && data[end] != 0) ++end;
    texts_.emplace_back(reinterpret_cast<const char*>(data + begin), end - begin);
    begin = end + 1;
  }
  // Pointers are taken only once texts_ is complete, since growth of the vector can move the
  // strings. The closing null ends argv and is not counted by Argc().
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

}  // namespace fuzz
