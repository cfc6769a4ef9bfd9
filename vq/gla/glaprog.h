// The gla program: refines a codebook for a training set with the GLA engine, from an initial
// codebook file or from code vectors drawn at random from the training set, and writes the sorted
// result (and on request the partitioning).
//
//   gla [options] <training set> [<initial codebook>] <output codebook>
#pragma once

#include <cstdint>

#include "param.h"

namespace glaprog {

inline constexpr int kQuietLevel = 1;
inline constexpr int kOverwrite = 2;
inline constexpr int kSavePartition = 3;
inline constexpr int kBookSize = 4;
inline constexpr int kIterations = 5;
inline constexpr int kMethod = 6;
inline constexpr int kPDS = 7;
inline constexpr int kCurrentDistance = 8;
inline constexpr int kSnap = 9;
inline constexpr int kNoiseTarget = 10;
inline constexpr int kTemperature = 11;
inline constexpr int kCoolingType = 12;
inline constexpr int kCoolingStep = 13;
inline constexpr int kSeed = 14;
inline constexpr int kParameterRows = 16;

// The method used when -M is not given: the fastest on the bundled sample data.
inline constexpr int32_t kDefaultMethod = 6;

extern ParameterRecord Parameter[kParameterRows];

void UseGlaParameters();
void InitializePrintingConditions();

}  // namespace glaprog

int GlaMain(int argc, char** argv);
