// The strict document decoder of the policy: small readers that each turn
// the JSON value at a path into a typed value or the first failure, and
// Record<R>, a table of a record's fields from which its reader is made.
// Each record of the policy is one short Record declaration (policy.cpp); the
// rules of reading (member and sequence forms, byte order of members,
// unknown, duplicate and missing fields, expected texts, enumerations, field
// paths) live here once.
//
// Readers share one FieldPath while they descend: a reader pushes a segment
// before reading a child and pops it afterwards, and copies the path into a
// failure at the moment it happens, so a failure's path is always that of the
// innermost place that found it. Readers are immutable once built and may be
// used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "policy/decode_error.h"
#include "policy/grammar.h"
#include "support/json.h"

namespace varn::decode {

template <class T>
using Result = std::expected<T, PolicyDecodeError>;

// Reads the value at `path` as a T. Leaves `path` as it found it.
template <class T>
using Reader = std::function<Result<T>(const Json& value, FieldPath& path)>;

// Pushes a segment for as long as it lives.
class PathScope {
 public:
  PathScope(FieldPath& path, PathSegment segment) : path_(path) { path_.push(std::move(segment)); }
  ~PathScope() { path_.pop(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  FieldPath& path_;
};

// ---- Message pieces -------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

PolicyDecodeError failure(const FieldPath& path, std::string message);

// "invalid type: {found}, expected {expected}" at `path`.
PolicyDecodeError invalid_type(const FieldPath& path, const Json& found, std::string_view expected);

// ---- Readers of plain values ----------------------------------------------

Reader<std::string> text();
Reader<bool> boolean();
Reader<std::uint32_t> nonzero_u32();
Reader<std::uint64_t> nonzero_u64();
Reader<double> f64();

// A string handed to a grammar; its refusal's display text is the message.
template <class T>
Reader<T> grammar(std::expected<T, PolicyParseError> (*parse)(std::string_view)) {
  return [parse](const Json& value, FieldPath& path) -> Result<T> {
    if (!value.is_string()) return std::unexpected(invalid_type(path, value, "a string"));
    auto parsed = parse(value.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(failure(path, parsed.error().to_string()));
    return std::move(*parsed);
  };
}

// Null gives unset; anything else is read by `inner`.
template <class T>
Reader<std::optional<T>> nullable(Reader<T> inner) {
  return [inner = std::move(inner)](const Json& value, FieldPath& path) -> Result<std::optional<T>> {
    if (value.is_null()) return std::optional<T>();
    auto read = inner(value, path);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
  };
}

// Element i read by `element` at path + [i]; the first failure ends it.
template <class T>
Reader<std::vector<T>> list_of(Reader<T> element) {
  return [element = std::move(element)](const Json& value, FieldPath& path) -> Result<std::vector<T>> {
    if (!value.is_array()) return std::unexpected(invalid_type(path, value, "a sequence"));
    const auto& items = value.get_ref<const Json::array_t&>();
    std::vector<T> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      PathScope scope(path, PathSegment::at(i));
      auto read = element(items[i], path);
      if (!read) return std::unexpected(std::move(read.error()));
      out.push_back(std::move(*read));
    }
    return out;
  };
}

// Members in byte order of their keys, each value read at path + key. Keys
// are any text.
template <class T>
Reader<std::map<std::string, T, std::less<>>> map_of(Reader<T> member) {
  return [member = std::move(member)](const Json& value, FieldPath& path) -> Result<std::map<std::string, T, std::less<>>> {
    if (!value.is_object()) return std::unexpected(invalid_type(path, value, "a map"));
    std::map<std::string, T, std::less<>> out;
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      PathScope scope(path, PathSegment::key(key));
      auto read = member(item, path);
      if (!read) return std::unexpected(std::move(read.error()));
      out.emplace_hint(out.end(), key, std::move(*read));
    }
    return out;
  };
}

// An enumeration written as one of its value names, exactly, or as a map
// with one member whose key is the name and whose value is null. `variants`
// lists the names in declaration order (the order of the "expected" list).
template <class E>
Reader<E> enumeration(std::vector<std::pair<std::string_view, E>> variants) {
  return [variants = std::move(variants)](const Json& value, FieldPath& path) -> Result<E> {
    const auto lookup = [&](const std::string& name) -> Result<E> {
      for (const auto& [candidate, result] : variants) {
        if (candidate == name) return result;
      }
      if (variants.empty()) {
        return std::unexpected(failure(path, fmt::format("unknown variant `{}`, there are no variants", name)));
      }
      std::vector<std::string_view> names;
      for (const auto& variant : variants) names.push_back(variant.first);
      return std::unexpected(failure(path, fmt::format("unknown variant `{}`, expected {}", name, one_of(names))));
    };
    if (value.is_string()) return lookup(value.get_ref<const std::string&>());
    if (value.is_object()) {
      const auto& members = value.get_ref<const Json::object_t&>();
      if (members.size() != 1) {
        return std::unexpected(failure(path, "invalid value: map, expected map with a single key"));
      }
      const auto& [name, unit] = *members.begin();
      auto result = lookup(name);
      if (!result) return result;
      if (!unit.is_null()) {
        PathScope scope(path, PathSegment::variant(name));
        return std::unexpected(invalid_type(path, unit, "unit"));
      }
      return result;
    }
    return std::unexpected(invalid_type(path, value, "string or map"));
  };
}

// `inner`, then a check or conversion of its result; a refusal (a message
// text or a PolicyParseError) fails at the same path.
template <class T, class Check>
auto checked(Reader<T> inner, Check check)
    -> Reader<typename std::invoke_result_t<const Check&, T&&>::value_type> {
  using Out = typename std::invoke_result_t<const Check&, T&&>::value_type;
  return [inner = std::move(inner), check = std::move(check)](const Json& value, FieldPath& path) -> Result<Out> {
    auto read = inner(value, path);
    if (!read) return std::unexpected(std::move(read.error()));
    auto converted = check(std::move(*read));
    if (!converted) {
      if constexpr (std::is_same_v<std::decay_t<decltype(converted.error())>, PolicyParseError>) {
        return std::unexpected(failure(path, converted.error().to_string()));
      } else {
        return std::unexpected(failure(path, std::string(converted.error())));
      }
    }
    return std::move(*converted);
  };
}

// ---- Records --------------------------------------------------------------

// The schema of one record R: its name, its fields in declaration order, and
// the value an absent member keeps. Every field is either required (absent:
// "missing field") or not (absent: the member keeps its value in `initial`,
// which is R{} unless the record has a record-wide default). Optional fields
// are non-required fields of std::optional type read with nullable().
template <class R>
class Record {
 public:
  explicit Record(std::string_view name, std::function<R()> initial = [] { return R{}; })
      : name_(name), initial_(std::move(initial)) {}

  template <class T>
  Record& required(std::string_view key, T R::*member, std::type_identity_t<Reader<T>> reader) {
    return add(key, true, member, std::move(reader));
  }

  template <class T>
  Record& field(std::string_view key, T R::*member, std::type_identity_t<Reader<T>> reader) {
    return add(key, false, member, std::move(reader));
  }

  // The member form (an object, members in byte order of their keys) or the
  // sequence form (an array, element i is field i); any other value fails
  // with "expected struct {name}".
  Result<R> read(const Json& value, FieldPath& path) const {
    if (value.is_object()) return read_members(value.get_ref<const Json::object_t&>(), path);
    if (value.is_array()) return read_sequence(value.get_ref<const Json::array_t&>(), path);
    return std::unexpected(invalid_type(path, value, fmt::format("struct {}", name_)));
  }

  const std::string& name() const { return name_; }

 private:
  struct Field {
    std::string key;
    bool required;
    // Reads the member's value into the record; the failure, if any.
    std::function<std::optional<PolicyDecodeError>(const Json&, FieldPath&, R&)> read;
  };

  template <class T>
  Record& add(std::string_view key, bool required, T R::*member, Reader<T> reader) {
    fields_.push_back(Field{
        std::string(key), required,
        [member, reader = std::move(reader)](const Json& value, FieldPath& path,
                                             R& record) -> std::optional<PolicyDecodeError> {
          auto read = reader(value, path);
          if (!read) return std::move(read.error());
          record.*member = std::move(*read);
          return std::nullopt;
        }});
    return *this;
  }

  Result<R> read_members(const Json::object_t& members, FieldPath& path) const {
    R record = initial_();
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, value] : members) {
      std::size_t index = 0;
      while (index < fields_.size() && fields_[index].key != key) ++index;
      PathScope scope(path, PathSegment::key(key));
      if (index == fields_.size()) return std::unexpected(failure(path, unknown_field(key)));
      if (seen[index]) return std::unexpected(failure(path, fmt::format("duplicate field `{}`", key)));
      seen[index] = true;
      if (auto error = fields_[index].read(value, path, record)) return std::unexpected(std::move(*error));
    }
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (!seen[index] && fields_[index].required) {
        return std::unexpected(failure(path, fmt::format("missing field `{}`", fields_[index].key)));
      }
    }
    return record;
  }

  Result<R> read_sequence(const Json::array_t& items, FieldPath& path) const {
    R record = initial_();
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (index >= items.size()) {
        if (!fields_[index].required) continue;
        return std::unexpected(failure(
            path, fmt::format("invalid length {}, expected struct {} with {} {}", items.size(), name_,
                              fields_.size(), fields_.size() == 1 ? "element" : "elements")));
      }
      PathScope scope(path, PathSegment::at(index));
      if (auto error = fields_[index].read(items[index], path, record)) return std::unexpected(std::move(*error));
    }
    if (items.size() > fields_.size()) {
      return std::unexpected(
          failure(path, fmt::format("invalid length {}, expected fewer elements in array", items.size())));
    }
    return record;
  }

  std::string unknown_field(std::string_view key) const {
    if (fields_.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    std::vector<std::string_view> keys;
    keys.reserve(fields_.size());
    for (const auto& f : fields_) keys.push_back(f.key);
    return fmt::format("unknown field `{}`, expected {}", key, one_of(keys));
  }

  std::string name_;
  std::function<R()> initial_;
  std::vector<Field> fields_;
};

// The reader of a record. `schema` must outlive the reader (records of the
// policy are function-local statics).
template <class R>
Reader<R> record(const Record<R>& schema) {
  return [&schema](const Json& value, FieldPath& path) { return schema.read(value, path); };
}

}  // namespace varn::decode
