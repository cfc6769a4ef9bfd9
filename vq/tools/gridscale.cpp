// The grid of real-valued data: the scale rule and the mark of the scale in a file header.
#include "gridscale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "memctrl.h"

namespace {
constexpr int64_t kLargestDistance = std::numeric_limits<int64_t>::max();
}  // namespace

int32_t GridValue(double x, int e) {
  return static_cast<int32_t>(std::nearbyint(std::ldexp(x, e)));
}

bool GridFits(double low, double high, int e, int64_t dimension) {
  // Rounding is monotone: the grid's extremes are the rounded extremes.
  const double lowGrid = std::nearbyint(std::ldexp(low, e));
  const double highGrid = std::nearbyint(std::ldexp(high, e));
  if (!(lowGrid >= -2147483647.0 && highGrid <= 2147483647.0)) return false;
  const auto span = static_cast<unsigned __int128>(static_cast<int64_t>(highGrid) -
                                                   static_cast<int64_t>(lowGrid));
  return span * span * static_cast<unsigned __int128>(dimension) <=
         static_cast<unsigned __int128>(kLargestDistance);
}

int GridExponent(double low, double high, int64_t dimension) {
  const double magnitude = std::max(std::fabs(low), std::fabs(high));
  if (magnitude == 0.0) return 0;
  // A first guess from the binary exponents, then to the largest that fits.
  int magnitudeExponent = 0;
  std::frexp(magnitude, &magnitudeExponent);  // magnitude < 2^magnitudeExponent
  int e = std::clamp(31 - magnitudeExponent, kSmallestScaleExponent, kLargestScaleExponent);
  if (high > low) {
    int spanExponent = 0;
    std::frexp(high / 2 - low / 2, &spanExponent);  // halves: the span itself may overflow
    ++spanExponent;
    int dimensionExponent = 0;
    std::frexp(static_cast<double>(dimension), &dimensionExponent);
    e = std::min(e, std::clamp((63 - dimensionExponent) / 2 - spanExponent + 1,
                               kSmallestScaleExponent, kLargestScaleExponent));
  }
  while (e > kSmallestScaleExponent && !GridFits(low, high, e, dimension)) --e;
  while (e < kLargestScaleExponent && GridFits(low, high, e + 1, dimension)) ++e;
  return e;
}

int32_t ScaleMarkOf(int e) {
  return kScaleMark + e;
}

bool MarkedScale(int32_t extraValue, int* e) {
  const int64_t offset = int64_t{extraValue} - kScaleMark;
  if (offset < kSmallestScaleExponent || offset > kLargestScaleExponent) return false;
  *e = static_cast<int>(offset);
  return true;
}
