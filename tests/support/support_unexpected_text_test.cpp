// How decoders name found values: the float texts (shortest round-trip digits,
// never an exponent), quoted text with escapes and the description of a JSON
// value.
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
      // Large whole values keep the shortest digits padded with zeros, not
      // the exact binary value (1e30 is 1000000000000000019884624838656).
      {1e30, "1000000000000000000000000000000.0"},
      {-1e30, "-1000000000000000000000000000000.0"},
      {1e22, "10000000000000000000000.0"},
      {1.5e21, "1500000000000000000000.0"},
      {1.2345e25, "12345000000000000000000000.0"},
      {9007199254740993e10, "90071992547409940000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Each whole value keeps a trailing ".0", so 1e30 gives its shortest digit "1", then 30 zeros,
  // then ".0". NaN and the infinities are spelled out rather than written as numbers. The
  // 9007199254740993e10 case expects "...994": the literal's digits are not kept, only the
  // shortest digits of the double it becomes.
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text);
  // The extremes fit.
  EXPECT_EQ(float_text(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0') + ".0");
  // Only the opening "0.000000" is checked here, which is enough to show that the smallest
  // subnormal still comes out in fixed notation rather than with an exponent.
  EXPECT_EQ(float_text(std::numeric_limits<double>::denorm_min()).substr(0, 8), "0.000000");
}

TEST(DescribeJsonTest, DescribesEachKindOfValue) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {Json::parse("0"), "integer `0`"},
      {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {Json::parse("-1"), "integer `-1`"},
      {Json::parse("-9223372036854775808"), "integer `-9223372036854775808`"},
      {Json(std::int64_t{5}), "integer `5`"},
      {Json::parse("1.5"), "floating point `1.5`"},
      {Json::parse("3.0"), "floating point `3.0`"},
      {Json::parse("-0.0"), "floating point `-0.0`"},
      {Json::parse("0.25"), "floating point `0.25`"},
      {Json::parse("0.1"), "floating point `0.1`"},
      {Json::parse("1e20"), "floating point `100000000000000000000.0`"},
      {Json::parse("1.25e-7"), "floating point `0.000000125`"},
      {Json::parse("2.5"), "floating point `2.5`"},
      {"3", "string \"3\""},
      {"", "string \"\""},
      {"a\"b\\c", "string \"a\\\"b\\\\c\""},
      {"\t\n\r", "string \"\\t\\n\\r\""},
      {std::string("\x00\x01\x1f\x7f", 4), "string \"\\0\\u{1}\\u{1f}\\u{7f}\""},
      {"\u0085\u009f\u00a0\u00e9\u4e2d", "string \"\\u{85}\\u{9f}\u00a0\u00e9\u4e2d\""},
      {"it's", "string \"it's\""},
      {Json::array({1, 2}), "sequence"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
      {Json::object({{"a", 1}}), "map"},
  };
  // On failure the dumped JSON is printed, so a mismatched case can be found without an index. The
  // expected texts show two rules. Parsed numbers that hold a decimal point stay floating point
  // even when whole, as "3.0" does. Both the unsigned 64-bit maximum and the signed 64-bit minimum
  // are described as integers.
  for (const auto& c : cases) EXPECT_EQ(describe_json(c.value), c.text) << c.value.dump();
}

TEST(PlainDecimalTest, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {2.0, "2"},
      {1.5, "1.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e30, "1000000000000000000000000000000"},  // not the exact binary value
      {-2.5e-5, "-0.000025"},
      {123.0, "123"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
  };
  // Unlike float_text, plain_decimal adds no ".0" to whole values, so 2.0 gives "2" and -0.0 gives
  // "-0".
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text);
  // The extremes fit (no truncation, no exponent).
  const std::string largest = plain_decimal(std::numeric_limits<double>::max());
  // The largest double needs 17 significant digits followed by 292 zeros, which makes 309
  // characters with no point.
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest, "17976931348623157" + std::string(292, '0'));
  const std::string smallest = plain_decimal(std::numeric_limits<double>::denorm_min());
  // The smallest subnormal's shortest round-trip digit is 5, and it sits in the 324th place after
  // the point.
  EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

TEST(QuotedTextTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_text(""), R"("")");
  EXPECT_EQ(quoted_text("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_text("\t\r\n"), R"("\t\r\n")");
  EXPECT_EQ(quoted_text(std::string("\0\x01\x1f\x7f", 4)), R"("\0\u{1}\u{1f}\u{7f}")");
  // The C1 control U+0085 is escaped, while U+00A0, é and the apostrophe are copied through
  // unchanged as UTF-8.
  EXPECT_EQ(quoted_text("\xc2\x85|\xc2\xa0|é|'"), "\"\\u{85}|\xc2\xa0|é|'\"");
  // describe_string is the quoted text with "string " in front of it.
  EXPECT_EQ(describe_string("varn.step/v1"), R"(string "varn.step/v1")");
}

}  // namespace
}  // namespace varn
