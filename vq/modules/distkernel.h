// Squared Euclidean distance kernels with the partial-distance stop.
//
// Contract: the result is strictly below `bound` exactly when the full sum of squared element
// differences is, and then it is that sum.  Otherwise the result is some value not below the bound
// (the summing stopped once the partial sum reached it).  Callers only ever test
// "result < bound", so a stopped value carries no meaning.
//
// Overflow: the difference of two 32-bit elements needs 33 bits and its square up to 64 bits.  A
// square is formed as an unsigned 64-bit value, which holds it exactly.  The reference kernel adds
// with saturation.  The fast kernel keeps the room left below the bound (bound minus the partial
// sum) instead of the sum and stops as soon as a square, or a group of them, does not fit in it; a
// group sum that carries out of 64 bits does not fit in any room.  So no sum ever passes the bound,
// whatever the data: wide 4-byte data is exact at no extra cost, and there is no separate
// overflow-safe path to choose.
//
// SquaredDistancePlain is the reference: the sum and the bound test after every addition, exactly
// as the algorithm reads; a stopped result is the partial sum.  SquaredDistanceFast tests the room
// after each group of four elements (one branch per group, the group summed without branches) and
// returns the limit when it stops.  In a nearest-code search most candidates stop within the first
// few elements, at a branch that is hard to predict; one test per four elements is
// mispredicted about as often as the first per-element test but replaces up to four of them.
// Measured over whole local searches this beat the per-element forms; groups of eight were slower.
//
// Building with VQ_PLAIN_DISTANCE defined makes the fast kernel run the reference, so that the
// whole program can be timed and its output compared with the plain form.
#pragma once

#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Reference kernel that also gives in `summed` the number of elements it added (1..dimension):
// element by element, the bound tested after each addition.  The GLA engine counts its work with
// it.  dimension >= 1.
inline int64_t SquaredDistancePlainCounted(const int32_t* a, const int32_t* b, int32_t dimension,
                                           int64_t bound, int32_t& summed) {
  uint64_t sum = 0;
  int32_t k = 0;
  while (k < dimension) {
    sum = SaturatingAdd(sum, SquaredDifference(a[k], b[k]));
    ++k;
    if (static_cast<int64_t>(sum) >= bound) break;
  }
  summed = k;
  return static_cast<int64_t>(sum);
}

// Reference kernel: SquaredDistancePlainCounted without the count.  dimension >= 1.
inline int64_t SquaredDistancePlain(const int32_t* a, const int32_t* b, int32_t dimension,
                                    int64_t bound) {
  int32_t summed = 0;
  return SquaredDistancePlainCounted(a, b, dimension, bound, summed);
}

// Fast kernel.  dimension >= 1.
inline int64_t SquaredDistanceFast(const int32_t* a, const int32_t* b, int32_t dimension,
                                   int64_t bound) {
#ifdef VQ_PLAIN_DISTANCE
  return SquaredDistancePlain(a, b, dimension, bound);
#else
  // A bound of 0 or less is reached by the first square, as a limit of 0 is.
  const uint64_t limit = bound > 0 ? static_cast<uint64_t>(bound) : 0;
  uint64_t room = limit;  // limit minus the partial sum, above 0 while the summing goes on
  int32_t k = 0;
  for (; k + 4 <= dimension; k += 4) {
    const uint64_t t0 = SquaredDifference(a[k], b[k]);
    const uint64_t t1 = SquaredDifference(a[k + 1], b[k + 1]);
    const uint64_t t2 = SquaredDifference(a[k + 2], b[k + 2]);
    const uint64_t t3 = SquaredDifference(a[k + 3], b[k + 3]);
    // The group's sum, with a carry out of 64 bits noted: a sum that carries is beyond any bound.
    uint64_t group = t0 + t1;
    bool carry = group < t1;
    group += t2;
    carry |= group < t2;
    group += t3;
    carry |= group < t3;
    if (carry | (group >= room)) return static_cast<int64_t>(limit);
    room -= group;
  }
  for (; k < dimension; ++k) {
    const uint64_t t = SquaredDifference(a[k], b[k]);
    if (t >= room) return static_cast<int64_t>(limit);
    room -= t;
  }
  return static_cast<int64_t>(limit - room);
#endif
}

// The squared differences of elements from..dimension-1 of a and b, summed in 32 bits (the narrow
// kernels' elements after their SSE2 steps).
inline int32_t NarrowTailSum(const int32_t* a, const int32_t* b, int32_t from, int32_t dimension) {
  int32_t sum = 0;
  for (int32_t k = from; k < dimension; ++k) {
    const int32_t e = a[k] - b[k];
    sum += e * e;
  }
  return sum;
}

#if defined(__SSE2__)
// The narrow kernels' SSE2 steps: the squared differences of elements at..at+7 of a and b
// (narrowed to 16 bits), added in pairs into four 32-bit lanes; and the sum of the four lanes.
inline __m128i NarrowSquaresOfEight(const int32_t* a, const int32_t* b, int32_t at) {
  const __m128i d0 = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
  const __m128i d1 = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at + 4)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + 4)));
  const __m128i d = _mm_packs_epi32(d0, d1);
  return _mm_madd_epi16(d, d);
}
inline int32_t NarrowLaneTotal(__m128i acc) {
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}
#endif

// Narrow kernel: the full sum for data whose element differences all lie within +-32767 and whose
// squared distances stay below 2^31 (dimension x largest difference^2 < 2^31), so that the sum is
// exact in 32-bit lanes; the caller checks this of its data.  It never stops early: the result is
// the exact distance, which meets the contract above for any bound.  With SSE2 eight differences
// at a time are narrowed to 16 bits and squared and added in pairs; the rest goes element by
// element.
inline int64_t SquaredDistanceNarrow(const int32_t* a, const int32_t* b, int32_t dimension) {
#if defined(VQ_PLAIN_DISTANCE)
  return SquaredDistancePlain(a, b, dimension, kLargest);
#else
  int32_t sum = 0;
  int32_t k = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; k + 8 <= dimension; k += 8) acc = _mm_add_epi32(acc, NarrowSquaresOfEight(a, b, k));
  sum = NarrowLaneTotal(acc);
#endif
  return sum + NarrowTailSum(a, b, k, dimension);
#endif
}

// Narrow kernel with the partial-distance stop, for the same data as SquaredDistanceNarrow: it
// meets the contract above.  The exact partial sum is tested against the bound after every
// sixteen elements that are not the last (a group of sixteen costs about what one mispredicted
// branch does), and returned once it reaches the bound; so at dimension 16 or less it is the full
// sum, as SquaredDistanceNarrow gives it.  With VQ_PLAIN_DISTANCE it is the reference kernel.
inline int64_t SquaredDistanceNarrowBounded(const int32_t* a, const int32_t* b, int32_t dimension,
                                            [[maybe_unused]] int64_t bound) {
#if defined(VQ_PLAIN_DISTANCE)
  return SquaredDistancePlain(a, b, dimension, bound);
#else
  int32_t sum = 0;
  int32_t k = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; k + 16 <= dimension; k += 16) {
    acc = _mm_add_epi32(
        acc, _mm_add_epi32(NarrowSquaresOfEight(a, b, k), NarrowSquaresOfEight(a, b, k + 8)));
    if (k + 16 < dimension) {
      const int32_t partial = NarrowLaneTotal(acc);
      if (partial >= bound) return partial;
    }
  }
  if (k + 8 <= dimension) {
    acc = _mm_add_epi32(acc, NarrowSquaresOfEight(a, b, k));
    k += 8;
  }
  sum = NarrowLaneTotal(acc);
#endif
  return sum + NarrowTailSum(a, b, k, dimension);
#endif
}

// Whether the fast kernels are in use (false in a VQ_PLAIN_DISTANCE build, where every squared
// distance is the reference kernel's on the elements themselves, and a caller keeps no compact
// copies of its vectors).
#if defined(VQ_PLAIN_DISTANCE)
inline constexpr bool kFastKernels = false;
#else
inline constexpr bool kFastKernels = true;
#endif

// Byte kernel: the squared distance of two vectors held as bytes (each element minus a common
// offset, so that every element of the data lies in 0..255), the same integers as the elements
// give, with the contract above: the exact partial sum is tested against the bound after every
// sixteen elements that are not the last.  With SSE2 sixteen bytes at a time are widened to 16
// bits, subtracted and squared and added in pairs (pmaddwd); the rest goes element by element.
// Exact for dimension x 255^2 < 2^31 (NarrowKernelFits of a range of 255).
inline int64_t SquaredDistanceBytes(const uint8_t* a, const uint8_t* b, int32_t dimension,
                                    [[maybe_unused]] int64_t bound) {
  int32_t sum = 0;
  int32_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_setzero_si128();
  for (; k + 16 <= dimension; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const __m128i low = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
    const __m128i high = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
    if (k + 16 < dimension) {
      const int32_t partial = NarrowLaneTotal(acc);
      if (partial >= bound) return partial;
    }
  }
  if (k + 8 <= dimension) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k));
    const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k));
    const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    k += 8;
  }
  sum = NarrowLaneTotal(acc);
#endif
  for (; k < dimension; ++k) {
    const int32_t e = static_cast<int32_t>(a[k]) - static_cast<int32_t>(b[k]);
    sum += e * e;
  }
  return sum;
}

// True when SquaredDistanceNarrow and SquaredDistanceNarrowBounded are exact for vectors of the
// given dimension whose elements all lie in low..high.
inline bool NarrowKernelFits(int32_t dimension, int64_t low, int64_t high) {
  const int64_t span = high - low;
  return dimension >= 1 && span <= 32767 && dimension * span * span < (int64_t{1} << 31);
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
