#include "random.h"

#include <cassert>
#include <cmath>

#include "platform.h"

namespace {

// The two component states: 31 and 29 bits used.
uint32_t I1 = 12345;
uint32_t I2 = 67890;

constexpr uint32_t kMask31 = 0x7FFFFFFFu;
constexpr uint32_t kMask29 = 0x1FFFFFFFu;
constexpr double kToUnitDouble = 4.656612873e-10;
constexpr float kToUnitFloat = 4.656612e-10f;

// Components (k, q, s) = (31, 13, 12) and (29, 2, 17); the second is shifted left by two bits to
// line up with the first.
inline uint32_t Step() {
  uint32_t b = (((I1 << 13) ^ I1) & kMask31) >> 19;
  I1 = ((I1 << 12) ^ b) & kMask31;
  b = (((I2 << 2) ^ I2) & kMask29) >> 12;
  I2 = ((I2 << 17) ^ b) & kMask29;
  return I1 ^ (I2 << 2);
}

// A uniform value in 0 .. n - 1 by rejection, for 1 <= n <= 2147483647.
inline uint32_t UniformBelow(uint32_t n) {
  const uint32_t q = 2147483647u / n;
  uint32_t c;
  do {
    c = Step() / q;
  } while (c >= n);
  return c;
}

}  // namespace

int32_t CombTaus() {
  return static_cast<int32_t>(Step());
}

int32_t irand(int32_t low, int32_t high) {
  assert(high >= low);
  const uint32_t n = static_cast<uint32_t>(high) - static_cast<uint32_t>(low) + 1u;
  assert(n >= 1u && n <= 2147483647u);
  return static_cast<int32_t>(static_cast<uint32_t>(low) + UniformBelow(n));
}

int32_t irandOutside(int32_t low, int32_t high, int32_t skipLow, int32_t skipHigh) {
  assert(low <= skipLow && skipLow <= skipHigh && skipHigh <= high);
  const uint32_t n = static_cast<uint32_t>(high) - static_cast<uint32_t>(low) + 1u;
  assert(n >= 1u && n <= 2147483647u);
  const uint32_t q = 2147483647u / n;
  // The raw steps whose quotient by q falls in the skipped range: q * first .. q * last + q - 1,
  // below 2^31 as q * n is.
  const uint32_t first = q * (static_cast<uint32_t>(skipLow) - static_cast<uint32_t>(low));
  const uint32_t last = q * (static_cast<uint32_t>(skipHigh) - static_cast<uint32_t>(low)) + q - 1u;
  uint32_t c;
  do {
    const uint32_t raw = Step();
    if (raw >= first && raw <= last) continue;
    c = raw / q;
    if (c < n) return static_cast<int32_t>(static_cast<uint32_t>(low) + c);
  } while (true);
}

double drand() {
  return static_cast<double>(Step()) * kToUnitDouble;
}

float frand() {
  return static_cast<float>(Step()) * kToUnitFloat;
}

double dgauss() {
  // A first uniform of 0 would need the logarithm of 0: draw it again.
  uint32_t first;
  do {
    first = Step();
  } while (first == 0);
  const double u1 = static_cast<double>(first) * kToUnitDouble;
  const double a = std::sqrt(-2.0 * std::log(u1));
  const double u2 = static_cast<double>(Step()) * kToUnitDouble;
  return a * std::cos(6.283185307 * u2);
}

void initrandom(int32_t seed) {
  uint32_t s = static_cast<uint32_t>(seed);
  if (seed == 0) {
    const int64_t mixed = platform::WallClockSeconds() ^ (platform::ProcessId() << 2);
    s = static_cast<uint32_t>(mixed);
  }
  I1 = s & kMask31;
  I2 = ~s & kMask29;
}

void setrangen2(int32_t first, int32_t second) {
  I1 = static_cast<uint32_t>(first) & kMask31;
  I2 = static_cast<uint32_t>(second) & kMask29;
}

void getseeds2(int32_t* first, int32_t* second) {
  *first = static_cast<int32_t>(I1);
  *second = static_cast<int32_t>(I2);
}

void ShuffleMemory(void* array, int32_t count, int32_t size) {
  unsigned char* bytes = static_cast<unsigned char*>(array);
  for (int32_t i = 0; i + 1 < count; ++i) {
    const uint32_t j = UniformBelow(static_cast<uint32_t>(count - i));
    if (j == 0) continue;
    unsigned char* a = bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
    unsigned char* b = a + static_cast<std::size_t>(j) * static_cast<std::size_t>(size);
    for (int32_t k = 0; k < size; ++k) {
      const unsigned char t = a[k];
      a[k] = b[k];
      b[k] = t;
    }
  }
}
