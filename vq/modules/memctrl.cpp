#include "memctrl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interfc.h"

namespace {

constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(uint64_t), "the header must hold the block size");

MemoryCounters counters = {0, 0, 0, 0};
int64_t failureCountdown = -1;
void (*failureHook)() = nullptr;

bool AllMemoryReleased() {
  return counters.nallocated == counters.ndeallocated && counters.allocated == 0;
}

[[noreturn]] void ReportAndStop() {
  ErrorMessage("Memory handling stinks:\n");
  memoryreport();
  ExitProcessing(-1);
}

// The out-of-memory message is put together in this static buffer by hand, so that printing it
// needs no memory: not even a formatting routine that might use the heap.
char outOfMemoryText[256];

// Appends text to the message at *length, as far as it fits (the buffer keeps a final zero).
void AppendText(const char* text, std::size_t* length) {
  while (*text != '\0' && *length + 1 < sizeof outOfMemoryText) {
    outOfMemoryText[(*length)++] = *text++;
  }
}

void AppendNumber(int64_t value, std::size_t* length) {
  char digits[24];
  int count = 0;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[count++] = '-';
  char text[24];
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = '\0';
  AppendText(text, length);
}

// Prints the message (through ErrorMessage, which formats "%s" without the heap) and ends with the
// status of an exhausted memory: 1 when nothing is allocated, else the report and -1.
[[noreturn]] void StopWithoutMemory(const char* message) {
  ErrorMessage("%s", message);
  if (AllMemoryReleased()) ExitProcessing(1);
  ReportAndStop();
}

[[noreturn]] void OutOfMemory(std::size_t size, const char* moduleTag, int lineTag) {
  std::size_t length = 0;
  AppendText("\nallocate: Out of memory in file `", &length);
  AppendText(moduleTag ? moduleTag : "", &length);
  AppendText("' in line ", &length);
  AppendNumber(lineTag, &length);
  AppendText(". Requiring ", &length);
  AppendNumber(static_cast<long>(size), &length);
  AppendText("\n", &length);
  outOfMemoryText[length] = '\0';
  StopWithoutMemory(outOfMemoryText);
}

}  // namespace

void* allocatememory(std::size_t size, const char* moduleTag, int lineTag) {
  void* raw = nullptr;
  const bool injectedFailure = failureCountdown == 0;
  if (failureCountdown > 0) --failureCountdown;
  if (!injectedFailure && size <= std::numeric_limits<std::size_t>::max() - kHeaderSize &&
      size <= static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    // A block of 0 bytes gets one byte behind its header, so that the pointer handed out points
    // into the block and not past its end (where a leak checker would not see the block held).
    raw = std::malloc((size == 0 ? 1 : size) + kHeaderSize);
  }
  if (raw == nullptr) {
    if (injectedFailure) {
      failureCountdown = -1;
      if (failureHook != nullptr) failureHook();
    }
    OutOfMemory(size, moduleTag, lineTag);
  }
  const uint64_t stored = size;
  std::memcpy(raw, &stored, sizeof stored);
  counters.allocated += size;
  if (counters.allocated > counters.maxallocated) counters.maxallocated = counters.allocated;
  ++counters.nallocated;
  return static_cast<unsigned char*>(raw) + kHeaderSize;
}

void* allocatememoryarray(std::size_t count, std::size_t elementSize, const char* moduleTag,
                          int lineTag) {
  if (elementSize != 0 && count > std::numeric_limits<std::size_t>::max() / elementSize) {
    OutOfMemory(std::numeric_limits<std::size_t>::max(), moduleTag, lineTag);
  }
  return allocatememory(count * elementSize, moduleTag, lineTag);
}

void deallocate(void* block) {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHeaderSize;
  uint64_t stored = 0;
  std::memcpy(&stored, raw, sizeof stored);
  counters.allocated -= stored;
  std::free(raw);
  ++counters.ndeallocated;
}

void checkmemory() {
  if (AllMemoryReleased()) return;
  ReportAndStop();
}

int memoryreport() {
  return ErrorMessage(
      "Currently allocated:%li\nMax. allocated:     %li\nAllocation calls:   %lu\n"
      "Deallocation calls: %lu\nDifference in calls:%lu\n",
      static_cast<long>(counters.allocated), static_cast<long>(counters.maxallocated),
      static_cast<unsigned long>(counters.nallocated),
      static_cast<unsigned long>(counters.ndeallocated),
      static_cast<unsigned long>(counters.nallocated - counters.ndeallocated));
}

MemoryCounters GetMemoryCounters() {
  return counters;
}

void OutOfMemoryInLibrary() {
  StopWithoutMemory("\nallocate: Out of memory in the standard library.\n");
}

void SetAllocationFailureCountdown(int64_t count) {
  failureCountdown = count;
}

void SetAllocationFailureHookForTesting(void (*hook)()) {
  failureHook = hook;
}
