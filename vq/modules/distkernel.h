// Squared Euclidean distance kernels with the partial-distance stop.
//
// Contract: the result is strictly below `bound` exactly when the full sum of squared element
// differences is, and then it is that sum.  Otherwise the summing stops at the first element at
// which the partial sum reaches the bound, and the result is some value not below the bound.
// Callers only ever test "result < bound".
//
// Overflow: the difference of two 32-bit elements needs 33 bits and its square up to 64 bits.  A
// square is formed as an unsigned 64-bit value, which holds it exactly, and is never added to a
// sum that it could carry past the bound: the fast kernel keeps the room left below the bound
// (bound minus the partial sum) instead of the sum, and stops as soon as a square does not fit in
// it.  So no sum ever exceeds the bound, whatever the data, and wide 4-byte data costs nothing
// extra: there is no separate overflow-safe path to choose.
//
// SquaredDistancePlain is the reference: the sum and the bound test after every addition, exactly
// as the algorithm reads, with a saturating addition; a stopped result is the partial sum.
// SquaredDistanceFast stops at the same element with one compare and one subtraction per element,
// the loop unrolled by four, and returns the limit when it stops.  Measured in a nearest-code
// search over image blocks, this beats both the reference and the textbook signed loop (which
// has no overflow care at all); testing the bound only after groups of elements was slower there,
// because with a tight bound most candidates stop within the first few elements.
#pragma once

#include <cstdint>
#include <limits>

namespace distkernel {

inline constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// The exact square of a - b.  |a - b| < 2^32, so the square is below 2^64, and the unsigned
// product of the difference with itself, taken modulo 2^64, is that square exactly.
inline uint64_t SquaredDifference(int32_t a, int32_t b) {
  const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(a) - static_cast<int64_t>(b));
  return d * d;
}

// sum + term, saturated at the largest signed 64-bit value; sum is at most that value.
inline uint64_t SaturatingAdd(uint64_t sum, uint64_t term) {
  const uint64_t room = static_cast<uint64_t>(kLargest) - sum;
  return term > room ? static_cast<uint64_t>(kLargest) : sum + term;
}

// Reference kernel: element by element, the bound tested after each addition.  At least one
// element is processed.  dimension >= 1.
inline int64_t SquaredDistancePlain(const int32_t* a, const int32_t* b, int32_t dimension,
                                    int64_t bound) {
  uint64_t sum = 0;
  for (int32_t k = 0; k < dimension; ++k) {
    sum = SaturatingAdd(sum, SquaredDifference(a[k], b[k]));
    if (static_cast<int64_t>(sum) >= bound) break;
  }
  return static_cast<int64_t>(sum);
}

// Fast kernel.  dimension >= 1.  All exits of the unrolled loop share one stop, which returns the
// limit itself: a stopped result only has to be not below the bound.
inline int64_t SquaredDistanceFast(const int32_t* a, const int32_t* b, int32_t dimension,
                                   int64_t bound) {
  // A bound of 0 or less is reached by the first square, as a limit of 0 is.
  const uint64_t limit = bound > 0 ? static_cast<uint64_t>(bound) : 0;
  uint64_t room = limit;  // limit minus the partial sum, above 0 while the summing goes on
  uint64_t t;
  int32_t k = 0;
  for (; k + 4 <= dimension; k += 4) {
    t = SquaredDifference(a[k], b[k]);
    if (t >= room) goto stopped;
    room -= t;
    t = SquaredDifference(a[k + 1], b[k + 1]);
    if (t >= room) goto stopped;
    room -= t;
    t = SquaredDifference(a[k + 2], b[k + 2]);
    if (t >= room) goto stopped;
    room -= t;
    t = SquaredDifference(a[k + 3], b[k + 3]);
    if (t >= room) goto stopped;
    room -= t;
  }
  for (; k < dimension; ++k) {
    t = SquaredDifference(a[k], b[k]);
    if (t >= room) goto stopped;
    room -= t;
  }
  return static_cast<int64_t>(limit - room);
stopped:
  return static_cast<int64_t>(limit);
}

// The error of a solution: an exact weighted sum divided by a count, the division in extended
// precision.  The sum is kept in 128 bits (frequency x distance terms cannot wrap it) and converted
// once; the divisor is formed in 64 bits by the caller.
inline double MeanOf(__int128 sum, int64_t divisor) {
  return static_cast<double>(static_cast<long double>(sum) / static_cast<long double>(divisor));
}

// Dimension x count, in 64 bits: the 32-bit product wraps for large training sets.
inline int64_t ErrorDivisor(int32_t blockSizeX, int32_t blockSizeY, int32_t count) {
  return static_cast<int64_t>(blockSizeX) * static_cast<int64_t>(blockSizeY) *
         static_cast<int64_t>(count);
}

}  // namespace distkernel
