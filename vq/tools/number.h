// The one number parser of the data tools: a positive decimal number in a command-line argument.
// It is pure; each caller says in its own message why a text that is not a number is refused.
#pragma once

#include <cstdint>
#include <string_view>

// What ParsePositiveNumber found.
struct ParsedNumber {
  bool Parsed;    // true: the text is a number from 1 to 2147483647
  int32_t Value;  // the number; 0 when Parsed is false
};

// Reads the whole text as a decimal number from 1 to 2147483647: digits only (leading zeros
// allowed), no sign, no blank.  An empty text, any other character, 0 and a larger number are not
// parsed.
ParsedNumber ParsePositiveNumber(std::string_view text);
