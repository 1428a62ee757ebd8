// How decoders describe a value they did not expect, inside error texts such
// as "invalid type: floating point `1.0`, expected u32". The request and
// attempt-result decoders and the payload envelope reader share these forms,
// so every refusal names what it found the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varn {

// The shortest decimal text that reads back as `value`, never in exponent
// notation, with ".0" added when it has no decimal point: 1.0 -> "1.0",
// 1e21 -> "1000000000000000000000.0", 0.1 -> "0.1". Non-finite values read
// "NaN", "inf" and "-inf".
std::string float_text(double value);

// `text` between double quotes with backslash escapes for the quote, the
// backslash, tab, carriage return, line feed and NUL, and \u{..} (lower-case
// hexadecimal) for the other control characters; all else is kept as is.
std::string quoted_text(std::string_view text);

// The value descriptions: "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"abc\"".
std::string describe_bool(bool value);
std::string describe_integer(uint64_t value);
std::string describe_integer(int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);

}  // namespace varn
