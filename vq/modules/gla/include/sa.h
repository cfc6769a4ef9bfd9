// Simulated-annealing noise: perturbs vectors with uniform random noise whose half-width is a
// temperature that falls once per iteration.  The GLA engine adds such noise to its code vectors
// after each centroid step, or searches with noisy copies of the training vectors, or both.
#pragma once

#include <cstdint>

#include "cb.h"

struct SASchedule {
  int32_t NoiseType;        // 0: uniform noise in [-Temperature, Temperature); other: no noise
  int32_t CoolingType;      // 0: linear, 1: proportional, other: the temperature does not fall
  double CoolingStep;       // amount (linear) or rate in units of 1/10000 (proportional) of a fall
  double Temperature;       // half-width of the noise interval; never below 0 after a fall
  int32_t NoiseToCodebook;  // not 0: noise is added to the code vectors
  int32_t NoiseToTrainingSet;  // not 0: the searches use noisy copies of the training vectors
};

// Stores the six values in the schedule; does nothing for a null schedule.
void InitializeSASchedule(int32_t NoiseType, int32_t CoolingType, double CoolingStep,
                          double Temperature, int32_t NoiseToCodebook, int32_t NoiseToTrainingSet,
                          SASchedule* schedule);

// One fall of the temperature, never below 0; nothing for a null schedule.
void DecreaseTemperature(SASchedule* schedule);

// Writes a noisy copy of source, clamped to 0..MaxValue, into dest (which owns a vector of
// `dimension` elements) and returns dest; source and dest may be the same node.  Freq is copied,
// VectorMean and Name of dest are left alone.  A null schedule makes it a plain CopyNode.
BookNode* RandomizeVectorBySA(const SASchedule* schedule, const BookNode* source, BookNode* dest,
                              int32_t dimension, int32_t MaxValue);

// 1 when the schedule has a noise flag on (the engine then keeps iterating while it is warm).
int NoiseIsActive(const SASchedule* schedule);
