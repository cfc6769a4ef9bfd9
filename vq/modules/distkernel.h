// Squared Euclidean distance kernels with the partial-distance stop.
//
// Contract of both kernels: the result is strictly below `bound` exactly when the full sum of
// squared element differences is, and then it is that sum.  Otherwise the result is some value not
// below the bound (a partial sum, or the largest signed 64-bit value when the true sum does not fit
// in it).  Callers only ever test "result < bound", so the two kernels are interchangeable.
//
// Overflow: the difference of two 32-bit elements needs 33 bits and its square up to 64 bits, so a
// square is formed as an unsigned 64-bit value, which always holds it exactly.  Sums that would
// pass the largest signed 64-bit value saturate there; a saturated sum only ever loses a
// comparison.
//
// SquaredDistancePlain is the reference: one element at a time, the bound tested after every
// addition.  SquaredDistanceFast tests the bound after each group of eight elements and forms each
// group without any overflow test; a cheap guard decides per group whether that is safe:
//   The sum entering a group is below the bound, so below 2^63.  If every square of the group is
//   below 2^60 (every |difference| below 2^30, which holds for all data whose elements stay within
//   (-2^29, 2^29)), the group adds less than 8 x 2^60 = 2^63 and the unsigned 64-bit sum stays
//   below 2^64: it cannot wrap, and the comparison with the bound is exact.  The guard is the OR of
//   the group's squares, tested together with the bound; only a group that fails it (wide data) is
//   redone element by element with saturation.  Ordinary 1- to 3-byte data never reaches that path.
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

// Continues a distance element by element with saturation, from element k with the partial sum
// `sum` (below the bound).  Used only for groups whose squares may not be added unchecked.
inline int64_t SquaredDistanceWideTail(const int32_t* a, const int32_t* b, int32_t k,
                                       int32_t dimension, uint64_t sum, int64_t bound) {
  for (; k < dimension; ++k) {
    sum = SaturatingAdd(sum, SquaredDifference(a[k], b[k]));
    if (static_cast<int64_t>(sum) >= bound) break;
  }
  return static_cast<int64_t>(sum);
}

inline constexpr int32_t kGroup = 8;
inline constexpr uint64_t kWideSquare = uint64_t{1} << 60;  // squares at or above this are "wide"

// Fast kernel: the bound is tested after each group of kGroup elements and after the tail.
inline int64_t SquaredDistanceFast(const int32_t* a, const int32_t* b, int32_t dimension,
                                   int64_t bound) {
  // A bound of 0 or less is reached by any sum; as an unsigned limit 0 says the same.
  const uint64_t limit = bound > 0 ? static_cast<uint64_t>(bound) : 0;
  uint64_t sum = 0;
  int32_t k = 0;
  for (; k + kGroup <= dimension; k += kGroup) {
    uint64_t group = 0;
    uint64_t any = 0;
    for (int32_t i = 0; i < kGroup; ++i) {
      const uint64_t t = SquaredDifference(a[k + i], b[k + i]);
      group += t;
      any |= t;
    }
    if (any >= kWideSquare) [[unlikely]] {
      return SquaredDistanceWideTail(a, b, k, dimension, sum, bound);
    }
    sum += group;
    if (sum >= limit) return sum > static_cast<uint64_t>(kLargest) ? kLargest : sum;
  }
  if (k < dimension) {
    uint64_t group = 0;
    uint64_t any = 0;
    for (int32_t i = k; i < dimension; ++i) {
      const uint64_t t = SquaredDifference(a[i], b[i]);
      group += t;
      any |= t;
    }
    if (any >= kWideSquare) [[unlikely]] {
      return SquaredDistanceWideTail(a, b, k, dimension, sum, bound);
    }
    sum += group;
    if (sum > static_cast<uint64_t>(kLargest)) return kLargest;
  }
  return static_cast<int64_t>(sum);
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
