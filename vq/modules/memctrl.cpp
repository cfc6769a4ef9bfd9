#include "memctrl.h"

#include <cstdlib>
#include <cstring>

#include "interfc.h"

namespace {

constexpr std::size_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(uint64_t), "the header must hold the block size");

MemoryCounters counters = {0, 0, 0, 0};
int64_t failureCountdown = -1;

bool AllMemoryReleased() {
  return counters.nallocated == counters.ndeallocated && counters.allocated == 0;
}

[[noreturn]] void ReportAndStop() {
  ErrorMessage("Memory handling stinks:\n");
  memoryreport();
  ExitProcessing(-1);
}

[[noreturn]] void OutOfMemory(std::size_t size, const char* moduleTag, int lineTag) {
  ErrorMessage("\nallocate: Out of memory in file `%s' in line %i. Requiring %li\n",
               moduleTag ? moduleTag : "", lineTag, static_cast<long>(size));
  if (AllMemoryReleased()) ExitProcessing(1);
  ReportAndStop();
}

}  // namespace

void* allocatememory(std::size_t size, const char* moduleTag, int lineTag) {
  void* raw = nullptr;
  const bool injectedFailure = failureCountdown == 0;
  if (failureCountdown > 0) --failureCountdown;
  if (!injectedFailure && size <= std::numeric_limits<std::size_t>::max() - kHeaderSize &&
      size <= static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    raw = std::malloc(size + kHeaderSize);
  }
  if (raw == nullptr) {
    if (injectedFailure) failureCountdown = -1;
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

void SetAllocationFailureCountdown(int64_t count) {
  failureCountdown = count;
}
