// How decoders describe a value they did not expect, inside error texts such
// as "invalid type: floating point `1.0`, expected u32". The request and
// attempt-result decoders, the payload envelope reader and the policy
// document decoder share these forms, so every refusal names what it found
// the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.h"

namespace varn {

// The shortest decimal digits that read back as `value`, laid out without an
// exponent and with no fractional part when it is whole: 2 -> "2", 0.25 ->
// "0.25", -0.0 -> "-0", 1e30 -> "1000000000000000000000000000000" (not the
// exact binary value). Non-finite values read "nan", "inf" and "-inf".
std::string plain_decimal(double value);

// plain_decimal with ".0" added when it has no decimal point: 1.0 -> "1.0",
// 1e21 -> "1000000000000000000000.0", 0.1 -> "0.1". Non-finite values read
// "NaN", "inf" and "-inf".
std::string float_text(double value);

// `text` between double quotes with backslash escapes for the quote, the
// backslash, tab, carriage return, line feed and NUL, and \u{..} (lower-case
// hexadecimal) for the other control characters (U+0001..U+001F,
// U+007F..U+009F); all else, bytes that are not UTF-8 included, is kept as is.
std::string quoted_text(std::string_view text);

// The value descriptions: "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"abc\"".
std::string describe_bool(bool value);
std::string describe_integer(uint64_t value);
std::string describe_integer(int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);

// A JSON value found: "null", the descriptions above, "byte array" (binary),
// "sequence", "map"; a discarded value (which no parse without a callback
// yields) reads "unit value".
std::string describe_json(const Json& value);

}  // namespace varn
