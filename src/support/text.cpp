/*
 * Finds Unicode white space and well-formed UTF-8 in byte strings by measuring one character at a
 * byte position, forward or backward; the trim and split functions step over runs of those
 * characters. Malformed bytes never count as white space, and the results are views into the
 * argument.
 */
#include "support/text.h"

#include <cstdint>

namespace varn {
namespace {

// Length of the white-space character that starts at text[i], or 0.
size_t white_space_at(std::string_view text, size_t i) noexcept {
  // Requires i < text.size(). Only the leads 0xC2 and 0xE1–0xE3 can begin a non-ASCII character in
  // is_white_space's set.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return (b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20 ? 1 : 0;
  const size_t left = text.size() - i;
  if (b0 == 0xC2 && left >= 2) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && left >= 3) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // The lead gives four bits and each continuation byte gives six, so E3 80 80 yields 0x3000 and
    // a length of 3.
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends just before text[end], or 0.
size_t white_space_before(std::string_view text, size_t end) noexcept {
  // Steps back over at most three continuation bytes to a lead, and accepts the character only if
  // it ends exactly at end. For 61 E3 80 80 with end 4, len 3 reaches E3 and matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const size_t start = end - len;
    const auto b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return white_space_at(text, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = white_space_at(text, i);
    // Trimming stops at the first byte that starts no white-space character, malformed bytes
    // included.
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  size_t end = text.size();
  while (end > 0) {
    const size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = white_space_at(text, i);
    // Runs of white space are skipped whole, so no token is empty, and all-white-space input gives
    // an empty vector.
    if (n != 0) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && (n = white_space_at(text, i)) == 0) ++i;
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // A byte at or above 0x80 on either side makes the strings unequal, even where both hold the
    // same byte.
    if (x >= 0x80 || y >= 0x80) return false;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Requires i < text.size(). Gives 0 for a stray continuation byte, a truncated sequence, a lead of
// C0, C1 or F5 and above, an overlong form, or a surrogate. C3 A9 gives 2.
size_t utf8_sequence_at(std::string_view text, size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  const size_t left = text.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Empty text is valid, and a sequence cut off at the end fails inside utf8_sequence_at.
bool is_valid_utf8(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the common case, need no sequence decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace varn
