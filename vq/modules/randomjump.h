// Jumps of the random generator: the state that a given number of generator steps would leave,
// found in time logarithmic in that number.  Each of the generator's two components is linear over
// the field of two elements, so n steps are one 31 x 31 (or 29 x 29) bit matrix raised to the n-th
// power.  A process that works on one share of a long stream of draws starts at its share's first
// draw with this and leaves the generator where the whole stream ends.
#pragma once

#include <cstdint>

// Advances the generator of random.h as `steps` calls of CombTaus() would (0 leaves it as it is).
void JumpRandom(uint64_t steps);
