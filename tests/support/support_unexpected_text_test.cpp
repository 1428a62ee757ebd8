// How decoders name found values: the float text (shortest round-trip digits,
// never an exponent, always a decimal point) and quoted text with escapes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/unexpected_text.h"

namespace varn {
namespace {

TEST(FloatTextTest, ShortestFixedNotationWithDecimalPoint) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text);
  // The extremes fit.
  EXPECT_EQ(float_text(std::numeric_limits<double>::max()).size(), 311u);
  EXPECT_EQ(float_text(std::numeric_limits<double>::denorm_min()).substr(0, 8), "0.000000");
}

TEST(QuotedTextTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_text(""), R"("")");
  EXPECT_EQ(quoted_text("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_text("\t\r\n"), R"("\t\r\n")");
  EXPECT_EQ(quoted_text(std::string("\0\x01\x1f\x7f", 4)), R"("\0\u{1}\u{1f}\u{7f}")");
  EXPECT_EQ(quoted_text("\xc2\x85|\xc2\xa0|é|'"), "\"\\u{85}|\xc2\xa0|é|'\"");
  EXPECT_EQ(describe_string("varn.step/v1"), R"(string "varn.step/v1")");
}

}  // namespace
}  // namespace varn
