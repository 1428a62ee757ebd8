#include "policy/decode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace varn {

std::string FieldPath::to_string() const {
  if (segments_.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& segment : segments_) {
    if (!first && segment.kind != PathSegment::Kind::index) out.push_back('.');
    first = false;
    switch (segment.kind) {
      case PathSegment::Kind::key:
      case PathSegment::Kind::variant:
        out.append(segment.text);
        break;
      case PathSegment::Kind::index:
        fmt::format_to(std::back_inserter(out), "[{}]", segment.index);
        break;
      case PathSegment::Kind::unknown:
        out.push_back('?');
        break;
    }
  }
  return out;
}

namespace decode {
namespace {

// The code point of the UTF-8 sequence at text[i] and its length; a byte
// that does not start a well-formed sequence stands for itself (length 1).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto continuation = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  const auto bits = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 < 0xE0 && continuation(1)) return {(char32_t(b0 & 0x1F) << 6) | bits(1), 2};
  if (b0 >= 0xE0 && b0 < 0xF0 && continuation(1) && continuation(2)) {
    return {(char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && continuation(1) && continuation(2) && continuation(3)) {
    return {(char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  return {b0, 1};
}

// The text in double quotes, with a backslash before '"' and '\\' and the
// control characters (U+0000..U+001F, U+007F..U+009F) escaped.
std::string escaped_in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = code_point_at(text, i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F || (length == 2 && c >= 0x80 && c <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

// A float as "floating point" shows it: plain decimal, ".0" on whole values.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = plain_decimal(value);
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

template <class T>
Result<T> nonzero_integer(const Json& value, FieldPath& path, std::string_view expected) {
  constexpr auto kMax = std::numeric_limits<T>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n == 0 || n > kMax) {
      return std::unexpected(failure(path, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n <= 0 || static_cast<std::uint64_t>(n) > kMax) {
      return std::unexpected(failure(path, fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    }
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(path, value, expected));
}

}  // namespace

std::string plain_decimal(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // The shortest digits that read back come from the scientific form
  // ("d.ddde±x"); fixed notation of to_chars would print the exact binary
  // value of large numbers (1e30 as 1000000000000000019884624838656) instead
  // of padding the shortest digits with zeros.
  std::array<char, 64> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);

  std::string out;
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

std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + escaped_in_quotes(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit";
}

std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(", ");
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

PolicyDecodeError failure(const FieldPath& path, std::string message) {
  return PolicyDecodeError{path, std::move(message)};
}

PolicyDecodeError invalid_type(const FieldPath& path, const Json& found, std::string_view expected) {
  return failure(path, fmt::format("invalid type: {}, expected {}", found_text(found), expected));
}

Reader<std::string> text() {
  return [](const Json& value, FieldPath& path) -> Result<std::string> {
    if (!value.is_string()) return std::unexpected(invalid_type(path, value, "a string"));
    return value.get<std::string>();
  };
}

Reader<bool> boolean() {
  return [](const Json& value, FieldPath& path) -> Result<bool> {
    if (!value.is_boolean()) return std::unexpected(invalid_type(path, value, "a boolean"));
    return value.get<bool>();
  };
}

Reader<std::uint32_t> nonzero_u32() {
  return [](const Json& value, FieldPath& path) {
    return nonzero_integer<std::uint32_t>(value, path, "a nonzero u32");
  };
}

Reader<std::uint64_t> nonzero_u64() {
  return [](const Json& value, FieldPath& path) {
    return nonzero_integer<std::uint64_t>(value, path, "a nonzero u64");
  };
}

Reader<double> f64() {
  return [](const Json& value, FieldPath& path) -> Result<double> {
    if (!value.is_number()) return std::unexpected(invalid_type(path, value, "f64"));
    return value.get<double>();
  };
}

}  // namespace decode
}  // namespace varn
