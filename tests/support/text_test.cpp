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

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC2\x80|\xDF\xBF", true},                   // two-byte ends
      {"\xE0\xA0\x80|\xED\x9F\xBF|\xEF\xBF\xBF", true},  // three-byte ends, around the surrogates
      {"\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF", true},   // U+10000 and U+10FFFF
      {"\x80", false},                               // stray continuation byte
      {"a\xFF", false},                              // never a UTF-8 byte
      {"\xC0\xAF", false},                           // overlong two-byte form
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},                       // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},                   // overlong four-byte form
      {"\xED\xA0\x80", false},                       // surrogate
      {"\xF4\x90\x80\x80", false},                   // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},                               // cut short at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},                       // a continuation byte missing inside
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, SequenceLengthAtEachStart) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x80";
  EXPECT_EQ(utf8_sequence_at(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_at(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_at(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_at(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_at(text, 10), 0u);  // the stray continuation byte at the end
  EXPECT_EQ(utf8_sequence_at(text, 2), 0u);   // inside a sequence
}

}  // namespace
}  // namespace varn
