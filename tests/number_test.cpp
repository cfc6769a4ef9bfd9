// The data tools' number parser: what it takes as a positive number and what it refuses.
#include "number.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The cases stand on both sides of the upper limit, the largest int32_t, and the twenty-digit text
// would overflow 64 bits as well. Leading zeros are accepted.
TEST(ParsePositiveNumberTest, TakesTheWholeTextAsANumberFrom1To2147483647) {
  const struct {
    std::string_view text;
    bool parsed;
    int32_t value;
  } cases[] = {
      {"1", true, 1},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"", false, 0},
      {"0", false, 0},
      {"000", false, 0},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"4x4", false, 0},
  };
  for (const auto& c : cases) {
    const ParsedNumber number = ParsePositiveNumber(c.text);
    EXPECT_EQ(number.Parsed, c.parsed) << '"' << c.text << '"';
    // Refused texts are compared too: their Value must be 0.
    EXPECT_EQ(number.Value, c.value) << '"' << c.text << '"';
  }
}

TEST(ParsePositiveNumberTest, ReadsOnlyTheGivenPartOfALongerText) {
  const char text[] = "12x34";
  // No terminator follows the two characters, so the parser must stop at the view's length; with
  // three, the x refuses the whole text.
  EXPECT_EQ(ParsePositiveNumber(std::string_view(text, 2)).Value, 12);
  EXPECT_FALSE(ParsePositiveNumber(std::string_view(text, 3)).Parsed);
}

}  // namespace
