// Text helpers over UTF-8: the Unicode White_Space set used wherever the
// system trims or splits text (policy values, VARN_EVENTS, failure messages),
// and the one strict UTF-8 check that every reader of outside bytes uses
// (MessagePack strings, journal columns and paths, event feed lines).
// Inputs of the white-space helpers are valid UTF-8 (they come from Python
// str or JSON text); a byte sequence that does not decode is never treated
// as white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;

// Removes white space at both ends / at the start / at the end.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_start_white_space(std::string_view text) noexcept;
std::string_view trim_end_white_space(std::string_view text) noexcept;

// Splits at runs of white space; leading and trailing white space give no
// empty token, and text of white space only gives no tokens.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when every byte is ASCII and the two texts are equal ignoring the case
// of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Length of the well-formed UTF-8 sequence that starts at text[i] (i <
// text.size()), or 0 when the bytes there do not form one: a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short by the end of the text.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i) noexcept;

// True when all of `text` is well-formed UTF-8 in the sense above.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace varn
