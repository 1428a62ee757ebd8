/*
 * Turns values a decoder did not expect into the short texts that error messages quote.
 * plain_decimal rewrites the shortest round-trip scientific digits of a double in positional form,
 * and float_text builds on it, adding ".0" to whole numbers. quoted_text escapes control
 * characters byte by byte. The describe_ functions put a kind word before these texts, and
 * describe_json picks one of them from the JSON value's type. No function keeps state; each call
 * builds a new string.
 */
#include "support/unexpected_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "support/internal_error.h"

namespace varn {

std::string plain_decimal(double value) {
  // Non-finite values have no mantissa or exponent to lay out, so fmt's own text for them is
  // returned as it is.
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // The shortest digits that read back come from the scientific form
  // ("d.ddde±x"); fixed notation of to_chars would print the exact binary
  // value of large numbers (1e30 as 1000000000000000019884624838656) instead
  // of padding the shortest digits with zeros.
  std::array<char, 64> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  // Sixty-four bytes hold any double in shortest scientific form, so a failure here means a fault
  // in this code, not bad input.
  if (ec != std::errc()) throw InternalError("float text does not fit its buffer");
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  // Scientific output always has an 'e'. The mantissa is everything before it, for example
  // "1.2345" from "1.2345e+03".
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over. "e-01" parses as -1 and "e+30" as 30.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);

  std::string out;
  // The sign is taken off first so that `digits` holds only digit characters, which the length
  // arithmetic below counts.
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;  // the significant digits without the point
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.<digits> times 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // 0.001 is "1e-03", so point is -2 and the result is "0." + "00" + "1" = "0.001". 0.25 is
  // "2.5e-01", so point is 0 and no zeros are inserted.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string float_text(double value) {
  // These words differ from plain_decimal's fmt text ("nan"), so they are chosen before it is
  // called.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = plain_decimal(value);
  // Only whole values lack a point. 1e21 becomes "1000000000000000000000.0", while 0.1 is left as
  // "0.1".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F, the C1 controls, are escaped like the C0 ones.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          // Skips the second byte, which the escape already stands for.
          ++i;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_integer(uint64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_integer(int64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_float(double value) { return "floating point `" + float_text(value) + "`"; }

std::string describe_string(std::string_view value) { return "string " + quoted_text(value); }

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return describe_bool(value.get<bool>());
    case Json::value_t::number_unsigned: return describe_integer(value.get<uint64_t>());
    case Json::value_t::number_integer: return describe_integer(value.get<int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // A discarded value leaves the switch and reads "unit value" below, as does any type the
    // switch does not name.
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

}  // namespace varn
