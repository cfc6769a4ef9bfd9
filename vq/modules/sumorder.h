// Sum-ordered search: the element sum of a vector, the test by which two sums alone exclude a code
// vector, and the outward walk over code vectors ordered by their sums.
//
// For the squared Euclidean distance in dimension k, vectors whose element sums are sx and sc are
// at least (sx - sc)^2 / k apart, so a code vector can be nearer than a bound only if
// (sx - sc)^2 <= k x bound.  Code vectors kept sorted by sum can therefore be walked outward from
// the training vector's sum, in both directions, each direction ending at its first code vector
// that the sums exclude: beyond it the sums differ even more.  The local search and the
// mean-ordered GLA methods search this way; the hot parts are inline templates so that a search
// loses nothing to a call.
#pragma once

#include <cstdint>

#include "cb.h"

namespace sumorder {

// The sum of the dimension elements of vector, exact in 64 bits for any 32-bit elements and any
// dimension below 2^32.
int64_t ElementSum(const int32_t* vector, int32_t dimension);

// sums[j] = ElementSum of code vector j, for every vector of book; sums holds BookSize values.
void ElementSums(const Codebook& book, int64_t* sums);

// True when the sums sx and sc show that the two vectors are more than bound apart:
// (sx - sc)^2 > dimension x bound.  Formed in 128 bits, as the square of a difference of 64-bit
// sums can pass 64 bits on 4-byte data.  With kNarrow the caller promises narrow data (every
// squared distance, so every bound, below 2^31, and sums that differ by at most dimension x the
// element span, at most 32767): the two sides then stay below 2^62 and 64 bits are exact, with the
// same result.
template <bool kNarrow = false>
inline bool SumsExclude(int64_t sx, int64_t sc, int32_t dimension, int64_t bound) {
  if constexpr (kNarrow) {
    const int64_t e = sx - sc;
    return e * e > dimension * bound;
  } else {
    const __int128 e = static_cast<__int128>(sx) - sc;
    return e * e > static_cast<__int128>(dimension) * bound;
  }
}

// The outward walk.  codes holds n code indices by non-decreasing sums[code]; sx is the sum of
// the vector searched for.  The walk starts with the positions down (going to 0) and up (going to
// n - 1), either of which may already be out of range, and alternates between them, one code
// vector at a time, downward first: a position that the sums exclude against the current value of
// bound ends its direction, any other is passed to examine(code) and the walk moves on.  examine
// may lower bound (the caller's best distance, read again before every test).  Each direction
// thus sees its code vectors in order of growing sum difference while the bound only falls.
template <typename Examine>
inline void WalkOutward(const int32_t* codes, int32_t n, const int64_t* sums, int64_t sx,
                        int32_t dimension, int32_t down, int32_t up, const int64_t& bound,
                        Examine&& examine) {
  while (down >= 0 || up < n) {
    if (down >= 0) {
      const int32_t j = codes[down];
      if (SumsExclude(sx, sums[j], dimension, bound)) {
        down = -1;
      } else {
        examine(j);
        --down;
      }
    }
    if (up < n) {
      const int32_t j = codes[up];
      if (SumsExclude(sx, sums[j], dimension, bound)) {
        up = n;
      } else {
        examine(j);
        ++up;
      }
    }
  }
}

// The first position of codes (n code indices by non-decreasing sums[code]) whose sum is not below
// sx; n when there is none.  The natural start of a walk with up at it and down just before it.
int32_t FirstAtOrAbove(const int32_t* codes, int32_t n, const int64_t* sums, int64_t sx);

}  // namespace sumorder
