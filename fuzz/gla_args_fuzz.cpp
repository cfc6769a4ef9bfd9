// Fuzz target: gla's command line.  The input is split at zero bytes into arguments; they are
// parsed with gla's table and name slots exactly as the program does before it opens any file:
// options, names, the derived partitioning name and its clash check, the settings list, and the
// engine's and the noise schedule's checks of the settings.
#include <cstdint>
#include <string>

#include "gla.h"
#include "glaprog.h"
#include "harness.h"
#include "param.h"
#include "sa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Arguments arguments("gla", data, size, 16);
  auto run = [&] {
    using glaprog::Parameter;
    glaprog::UseGlaParameters();
    FileNameSlot slots[3] = {
        {"", "ts", 0, kInputFile},
        {"", "cb", 1, kInputFile},
        {"", "cb", 0, kOutputFile},
    };
    ParseParameters(arguments.Argc(), arguments.Argv(), 3, slots);
    const std::string partitionName = DerivedFileName(slots[2].FileName, "pa");
    if (Parameter[glaprog::kSavePartition].Value != 0) {
      CheckNameDiffersFromSlots(partitionName, 3, slots);
    }
    PrintSelectedOptions();
    SetGLAParameters(Parameter[glaprog::kQuietLevel].Value, Parameter[glaprog::kMethod].Value,
                     Parameter[glaprog::kPDS].Value, Parameter[glaprog::kCurrentDistance].Value,
                     Parameter[glaprog::kSnap].Value, 0);
    const int32_t noiseTarget = Parameter[glaprog::kNoiseTarget].Value;
    const int32_t coolingType = Parameter[glaprog::kCoolingType].Value;
    const int32_t step = Parameter[glaprog::kCoolingStep].Value;
    SASchedule schedule;
    InitializeSASchedule(0, coolingType, coolingType == 0 ? step / 100.0 : step,
                         Parameter[glaprog::kTemperature].Value, noiseTarget & 1,
                         (noiseTarget & 2) != 0 ? 1 : 0, &schedule);
    CheckGLASettings(noiseTarget != 0 ? &schedule : nullptr);
  };
  fuzz::RunGuarded(run);
  return 0;
}
