/*
 * Implements the decoder's out-of-line pieces: rendering a field path as text, building failure
 * messages, and the readers of plain values. Each reader is a lambda that checks the JSON kind
 * first. On a mismatch it builds the failure from the current path, so the error carries the path
 * as it stood when the check failed.
 */
#include "policy/decode.h"

#include <limits>

#include "support/unexpected_text.h"

namespace varn {

std::string FieldPath::to_string() const {
  if (segments_.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& segment : segments_) {
    // An index segment never takes a separator, so a path of index 1 then key target renders as
    // "[1].target".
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

// Tries the unsigned form first, then the signed form, which is where negatives land. Any other
// JSON kind fails as an invalid type.
template <class T>
Result<T> nonzero_integer(const Json& value, FieldPath& path, std::string_view expected) {
  constexpr auto kMax = std::numeric_limits<T>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Zero and values above T's maximum fail with the number shown; for T = uint32_t, 4294967296
    // is refused.
    if (n == 0 || n > kMax) {
      return std::unexpected(
          failure(path, fmt::format("invalid value: {}, expected {}", describe_integer(n), expected)));
    }
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // After `n <= 0` has been ruled out, the cast to uint64_t keeps the value, so the same upper
    // bound applies.
    if (n <= 0 || static_cast<std::uint64_t>(n) > kMax) {
      return std::unexpected(
          failure(path, fmt::format("invalid value: {}, expected {}", describe_integer(n), expected)));
    }
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(path, value, expected));
}

}  // namespace

// With an empty list this returns "one of " with no names after it.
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
  return failure(path, fmt::format("invalid type: {}, expected {}", describe_json(found), expected));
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

// Any JSON number passes, integers included; they are converted to double.
Reader<double> f64() {
  return [](const Json& value, FieldPath& path) -> Result<double> {
    if (!value.is_number()) return std::unexpected(invalid_type(path, value, "f64"));
    return value.get<double>();
  };
}

}  // namespace decode
}  // namespace varn
