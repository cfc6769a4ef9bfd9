// Jumps of the random generator by bit-matrix powers of its two linear components.
#include "randomjump.h"

#include "random.h"

namespace {

// A bit matrix over the field of two elements: Column[k] is the image of bit k.
struct BitMatrix {
  uint32_t Column[32];
  int32_t Size;
};

// The components (k, q, s) = (31, 13, 12) and (29, 2, 17), as random.cpp steps them.
uint32_t StepFirst(uint32_t s) {
  const uint32_t b = (((s << 13) ^ s) & 0x7FFFFFFFu) >> 19;
  return ((s << 12) ^ b) & 0x7FFFFFFFu;
}

uint32_t StepSecond(uint32_t s) {
  const uint32_t b = (((s << 2) ^ s) & 0x1FFFFFFFu) >> 12;
  return ((s << 17) ^ b) & 0x1FFFFFFFu;
}

uint32_t Apply(const BitMatrix& m, uint32_t v) {
  uint32_t r = 0;
  for (int32_t k = 0; k < m.Size; ++k) {
    if ((v >> k) & 1u) r ^= m.Column[k];
  }
  return r;
}

// a after b: the matrix of applying b, then a.
BitMatrix Compose(const BitMatrix& a, const BitMatrix& b) {
  BitMatrix r{};
  r.Size = a.Size;
  for (int32_t k = 0; k < a.Size; ++k) r.Column[k] = Apply(a, b.Column[k]);
  return r;
}

// The state of one component after `steps` steps from state s.
uint32_t Jump(uint32_t (*step)(uint32_t), int32_t bits, uint32_t s, uint64_t steps) {
  BitMatrix power{};
  power.Size = bits;
  for (int32_t k = 0; k < bits; ++k) power.Column[k] = step(1u << k);
  while (steps != 0) {
    if (steps & 1u) s = Apply(power, s);
    steps >>= 1;
    if (steps != 0) power = Compose(power, power);
  }
  return s;
}

}  // namespace

void JumpRandom(uint64_t steps) {
  int32_t first = 0;
  int32_t second = 0;
  getseeds2(&first, &second);
  const uint32_t a = Jump(StepFirst, 31, static_cast<uint32_t>(first), steps);
  const uint32_t b = Jump(StepSecond, 29, static_cast<uint32_t>(second), steps);
  setrangen2(static_cast<int32_t>(a), static_cast<int32_t>(b));
}
