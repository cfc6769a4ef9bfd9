// Fuzz target: tovek's command line.  The input is split at zero bytes into arguments; they are
// parsed with tovek's table and name slots exactly as the program does before it opens any file:
// options, names with their default extensions, the derived partitioning name and its clash check,
// then the settings list.
#include <cstdint>
#include <string>

#include "harness.h"
#include "param.h"
#include "tovek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Arguments arguments("tovek", data, size, 16);
  auto run = [&] {
    tovek::UseTovekParameters();
    FileNameSlot slots[3] = {
        {"", "ts", 0, kInputFile},
        {"", "cb", 1, kInputFile},
        {"", "cb", 0, kOutputFile},
    };
    ParseParameters(arguments.Argc(), arguments.Argv(), 3, slots);
    const std::string partitionName = DerivedFileName(slots[2].FileName, "pa");
    if (Value_(tovek::kSavePartition) != 0) CheckNameDiffersFromSlots(partitionName, 3, slots);
    PrintSelectedOptions();
  };
  fuzz::RunGuarded(run);
  return 0;
}
