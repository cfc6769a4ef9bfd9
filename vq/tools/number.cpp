// The one number parser of the data tools.
#include "number.h"

ParsedNumber ParsePositiveNumber(std::string_view text) {
  constexpr ParsedNumber kNone = {false, 0};
  if (text.empty()) return kNone;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kNone;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return kNone;
  }
  if (value < 1) return kNone;
  return {true, static_cast<int32_t>(value)};
}
