// Random numbers: a combined Tausworthe generator of 31-bit integers with a two-word global state,
// and the operations built on it (uniform integers in a range, uniform reals, a normal deviate, a
// random permutation of an array).
//
// The state starts at (12345, 67890), so a program that draws before seeding gets one fixed
// sequence.  A non-zero seed given to initrandom(), or a position saved with getseeds2() and
// restored with setrangen2(), reproduces a sequence exactly.  The state is global and unguarded;
// draw from one thread only.
#pragma once

#include <cstdint>

// One step of the generator: the next raw output, 0 .. 2147483647.
int32_t CombTaus();

// A uniform integer in low .. high, both included.  Requires high >= low and a range of at most
// 2147483647 values.  Draws that fall into the uneven tail of the raw range are rejected, each
// consuming a step.
int32_t irand(int32_t low, int32_t high);

// Draws irand(low, high) again and again while the result lies in skipLow .. skipHigh (a range
// inside low .. high) and returns the first result outside it: the very steps and result of those
// irand calls, but a skipped draw costs one step and two comparisons, without the division.
int32_t irandOutside(int32_t low, int32_t high, int32_t skipLow, int32_t skipHigh);

// A uniform real in [0, 1); the largest result is 0.9999999995.
double drand();

// A uniform real in [0, 1) in single precision; the largest result is 0.99999982.
float frand();

// A standard normal deviate (Box-Muller, one value of the pair); consumes two steps, more when the
// first raw output is 0.
double dgauss();

// Seeds the generator.  Seed 0 means: seed from the wall clock XOR (process id << 2).
void initrandom(int32_t seed);

// Sets the two state words (masked to 31 and 29 bits), and reads them back.
void setrangen2(int32_t first, int32_t second);
void getseeds2(int32_t* first, int32_t* second);

// Permutes `count` elements of `size` bytes each in place: for i = 0 .. count - 2 the element at i
// is swapped with the one at i + irand(0, count - i - 1).
void ShuffleMemory(void* array, int32_t count, int32_t size);
