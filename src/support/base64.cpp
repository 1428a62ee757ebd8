/*
 * Decodes base64 strictly, using a 256-entry table built at compile time in which every byte
 * outside the alphabet maps to a marker. Each four-character group packs six bits per symbol into
 * a 24-bit word and yields one to three bytes, depending on padding in the last group. A last
 * group whose unused low bits are not zero is refused, and every error comes back as a message
 * with its offset.
 */
#include "support/base64.h"

#include <array>

#include <fmt/format.h>

namespace varn {
namespace {

// Alphabet indices run from 0 to 63, so 0xff can never be a real symbol value.
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

std::string invalid_symbol(std::size_t offset, char ch) {
  return fmt::format("invalid base64 symbol {} at offset {}", static_cast<unsigned>(static_cast<unsigned char>(ch)),
                     offset);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  }
  std::vector<uint8_t> out;
  // This is an upper bound; padding leaves out up to two bytes shorter.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    // Padding may only close the last group, as "xx==" or "xxx=".
    std::size_t padding = 0;
    if (last) {
      // Padding is decided from position 3 only: when that character is not "=", an "=" at
      // position 2 is looked up as a symbol and refused as invalid.
      if (text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    }
    uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      const char ch = text[group + i];
      const uint8_t value = kTable[static_cast<unsigned char>(ch)];
      if (value == kInvalid) return std::unexpected(invalid_symbol(group + i, ch));
      // Symbol i lands at bit 18, 12, 6 or 0, filling the 24-bit word from the top.
      bits |= static_cast<uint32_t>(value) << (18 - 6 * i);
    }
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(bits));
    // Canonical form: the bits below the last decoded byte are zero.
    const uint32_t unused = padding == 2 ? (bits & 0xffffu) : padding == 1 ? (bits & 0xffu) : 0;
    if (unused != 0) {
      // This is the position of the last decoded symbol, the one that holds the stray bits.
      const std::size_t offset = group + 3 - padding;
      return std::unexpected(fmt::format("invalid last base64 symbol {} at offset {}",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                                         offset));
    }
  }
  return out;
}

}  // namespace varn
