// Where a policy document failed to decode, and why: FieldPath locates a
// value in the document, PolicyDecodeError pairs the path of the first
// failure with its message. Both are plain owned values; the engine renders
// a failure as fmt::format("policy invalid at {}: {}", error.path,
// error.message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace varn {

// One step into the document: an object member's key (as written), an array
// element's 0-based index, the value name of an enumeration written as a
// one-member map, or a member whose key is not text (never produced from a
// JSON value; kept so every path has a rendering).
struct PathSegment {
  enum class Kind : std::uint8_t { key, index, variant, unknown };

  Kind kind = Kind::unknown;
  std::string text;       // key and variant
  std::size_t index = 0;  // index

  static PathSegment key(std::string_view text) { return {Kind::key, std::string(text), 0}; }
  static PathSegment at(std::size_t index) { return {Kind::index, {}, index}; }
  static PathSegment variant(std::string_view text) { return {Kind::variant, std::string(text), 0}; }
  static PathSegment unknown() { return {Kind::unknown, {}, 0}; }

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// The location of a value, outermost segment first. The decoder extends and
// shortens one path as it descends, and copies it into an error when one
// happens.
class FieldPath {
 public:
  FieldPath() = default;
  explicit FieldPath(std::vector<PathSegment> segments) : segments_(std::move(segments)) {}

  void push(PathSegment segment) { segments_.push_back(std::move(segment)); }
  void pop() { segments_.pop_back(); }

  const std::vector<PathSegment>& segments() const { return segments_; }
  bool empty() const { return segments_.empty(); }

  // "." for the empty path; otherwise keys and variants as their text,
  // indexes as "[i]", unknown segments as "?", with a "." before every
  // segment except the first and except an index:
  // "target.api.example.com.retry.on[2]", "[1].target".
  std::string to_string() const;

  friend bool operator==(const FieldPath&, const FieldPath&) = default;

 private:
  std::vector<PathSegment> segments_;
};

// The first failure of a policy decode. Nothing else of the document is kept.
struct PolicyDecodeError {
  FieldPath path;
  std::string message;

  friend bool operator==(const PolicyDecodeError&, const PolicyDecodeError&) = default;
};

}  // namespace varn

template <>
struct fmt::formatter<varn::FieldPath> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const varn::FieldPath& path, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(path.to_string(), ctx);
  }
};
