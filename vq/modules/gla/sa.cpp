// Simulated-annealing noise schedule and vector perturbation.
#include "sa.h"

#include <cmath>

#include "random.h"

void InitializeSASchedule(int32_t NoiseType, int32_t CoolingType, double CoolingStep,
                          double Temperature, int32_t NoiseToCodebook, int32_t NoiseToTrainingSet,
                          SASchedule* schedule) {
  if (schedule == nullptr) return;
  schedule->NoiseType = NoiseType;
  schedule->CoolingType = CoolingType;
  schedule->CoolingStep = CoolingStep;
  schedule->Temperature = Temperature;
  schedule->NoiseToCodebook = NoiseToCodebook;
  schedule->NoiseToTrainingSet = NoiseToTrainingSet;
}

void DecreaseTemperature(SASchedule* schedule) {
  if (schedule == nullptr) return;
  if (schedule->CoolingType == 0) {
    schedule->Temperature = schedule->Temperature - schedule->CoolingStep;
  } else if (schedule->CoolingType == 1) {
    // The fall is a fraction of the current temperature, so it shrinks as the schedule cools: with
    // CoolingStep 100, a temperature of 50 falls by 0.5 to 49.5.
    schedule->Temperature =
        schedule->Temperature - schedule->CoolingStep * schedule->Temperature / 10000.0;
  }
  // A linear step can overshoot: 1.0 less 1.5 gives -0.5. The noise width follows the magnitude of
  // the temperature, so without this stop later falls would widen the noise again.
  if (schedule->Temperature < 0) schedule->Temperature = 0;
}

BookNode* RandomizeVectorBySA(const SASchedule* schedule, const BookNode* source, BookNode* dest,
                              int32_t dimension, int32_t MaxValue) {
  if (schedule == nullptr) {
    CopyNode(source, dest, dimension);
    return dest;
  }
  for (int32_t k = 0; k < dimension; k++) {
    double noise = 0.0;
    if (schedule->NoiseType == 0) {
      noise = 2.0 * drand() * schedule->Temperature - schedule->Temperature;
    }
    // Truncate toward zero, then clamp.  The clamping is done on the truncated double, so a value
    // far outside the int32 range never reaches the integer conversion.
    double v = std::trunc(noise + static_cast<double>(source->Vector[k]) + 0.5);
    // The added 0.5 turns truncation into rounding for sums that are not negative: 7 + 1.6 + 0.5 =
    // 9.1 gives 9. Negative sums end at 0 here, so their rounding does not matter.
    if (v < 0) v = 0;
    if (v > MaxValue) v = MaxValue;
    const int32_t element = static_cast<int32_t>(v);
    // Element k is written only after it was read, which lets source and dest be one node.
    dest->Vector[k] = element;
  }
  dest->Freq = source->Freq;
  return dest;
}

int NoiseIsActive(const SASchedule* schedule) {
  return schedule != nullptr &&
         (schedule->NoiseToCodebook != 0 || schedule->NoiseToTrainingSet != 0);
}
