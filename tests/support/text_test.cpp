#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn {
namespace {

TEST(WhiteSpace, ExactlyTheUnicodeWhiteSpaceSet) {
  const std::vector<char32_t> in_set = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                        0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : in_set) EXPECT_TRUE(is_white_space(c)) << std::hex << uint32_t(c);
  // Neighbours and look-alikes that are not White_Space.
  const std::vector<char32_t> outside = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                                         0x200B, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t c : outside) EXPECT_FALSE(is_white_space(c)) << std::hex << uint32_t(c);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u00a0x\u3000", "x", "x\u3000", "\u00a0x"},
      {"\u2028\u0085y\u200a\u205f", "y", "y\u200a\u205f", "\u2028\u0085y"},
      // U+200B ZERO WIDTH SPACE and U+FEFF are not white space.
      {"\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff"},
      // Multibyte letters next to the ends stay whole.
      {" \u00e9\u4e2d ", "\u00e9\u4e2d", "\u00e9\u4e2d ", " \u00e9\u4e2d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start_white_space(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end_white_space(c.in), c.end) << c.in;
  }
}

TEST(WhiteSpace, SplitsAtRunsWithoutEmptyTokens) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), V{});
  EXPECT_EQ(split_white_space(" \u3000 "), V{});
  EXPECT_EQ(split_white_space("a"), V{"a"});
  EXPECT_EQ(split_white_space("  exp(100ms)\u00a0\u00a0x2 \tup_to(5s) "), (V{"exp(100ms)", "x2", "up_to(5s)"}));
}

TEST(AsciiCase, ComparesAsciiLettersOnly) {
  EXPECT_TRUE(ascii_iequals("OFF", "off"));
  EXPECT_TRUE(ascii_iequals("FaLsE", "false"));
  EXPECT_FALSE(ascii_iequals("of", "off"));
  EXPECT_FALSE(ascii_iequals("\u00c9", "\u00e9"));
}

}  // namespace
}  // namespace varn
