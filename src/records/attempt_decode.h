// The attempt-result decoder, written once over a small document reader so
// that it runs both on a PyDoc (tests, and effect results of kinds the
// binding reads through a PyDoc) and on the live Python object an effect
// returned (the binding's hot path, no tree built). Both readers give the
// same texts because the decoder below is the only place that makes them.
//
// A reader R offers, for its cheap-to-copy R::Node:
//   DocKind kind(Node)                      what the value is
//   bool boolean(Node); int64_t int_signed(Node); uint64_t int_unsigned(Node);
//   double floating(Node); std::string_view text(Node);
//   std::string big_int_decimal(Node)        e.g. "-170141183460469231731687303715884105728"
//   std::size_t list_size(Node); Node list_at(Node, std::size_t)
//   for_each_entry(Node, f): calls f(DocKey, Node) for each dict entry in
//     order until f gives a failure text, which it passes back
// The reader is only handed values it can read: kinds it does not know were
// refused before decoding started.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/attempt_result.h"
#include "records/error_code.h"
#include "support/json.h"
#include "support/unexpected_text.h"

namespace varn {

enum class DocKind : uint8_t { none, boolean, int_signed, int_unsigned, big_int, floating, text, bytes, list, dict };

// A dict key: its text, or (for a key that is not a str) its type's name.
struct DocKey {
  bool is_text;
  std::string_view text_or_type;
};

// The attempt-result reader refuses a list or dict at this level of nesting
// (the outermost container is level 1) with "recursion limit exceeded"
// instead of recursing further.
inline constexpr std::size_t kPyDocMaxDepth = 1024;

// The refusal of a dict key that is not a str, naming the key's type; the
// binding's object reader uses the same text.
std::string non_text_key_text(std::string_view type_name);

namespace attempt_decode {

using Failure = std::unexpected<std::string>;

inline constexpr std::string_view kDictKeysMustBeStr = "dict keys must have type str";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline std::string invalid_type(const std::string& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
inline std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
inline std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

template <typename R>
std::string describe(const R& r, typename R::Node value) {
  switch (r.kind(value)) {
    case DocKind::none: return "unit value";
    case DocKind::boolean: return describe_bool(r.boolean(value));
    case DocKind::int_signed: return describe_integer(r.int_signed(value));
    case DocKind::int_unsigned: return describe_integer(r.int_unsigned(value));
    case DocKind::big_int: {
      const std::string decimal = r.big_int_decimal(value);
      const bool negative = !decimal.empty() && decimal.front() == '-';
      return fmt::format("integer `{}` as {}", decimal, negative ? "i128" : "u128");
    }
    case DocKind::floating: return describe_float(r.floating(value));
    case DocKind::text: return describe_string(r.text(value));
    case DocKind::bytes: return "byte array";
    case DocKind::list: return "sequence";
    case DocKind::dict: return "map";
  }
  return "unit value";
}

// An int beyond 64 bits has no form in any field, so it is refused as found;
// every such int gets this one text, however many digits it has.
template <typename R>
std::string big_int_failure(const R& r, typename R::Node value, std::string_view expected) {
  return invalid_type(describe(r, value), expected);
}

// Reading a value the way every field value is first taken in: ints beyond
// 64 bits, non-text dict keys and too deep nesting are refused here, in
// document order, before any field rule looks at the value. `level` is the
// nesting level a container at this place would have.
template <typename R>
std::optional<std::string> take_in(const R& r, typename R::Node value, std::size_t level) {
  switch (r.kind(value)) {
    case DocKind::big_int: return big_int_failure(r, value, "any value");
    case DocKind::list: {
      if (level >= kPyDocMaxDepth) return std::string(kRecursionLimit);
      const std::size_t n = r.list_size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (auto failure = take_in(r, r.list_at(value, i), level + 1)) return failure;
      }
      return std::nullopt;
    }
    case DocKind::dict:
      if (level >= kPyDocMaxDepth) return std::string(kRecursionLimit);
      return r.for_each_entry(value, [&](DocKey key, typename R::Node item) -> std::optional<std::string> {
        if (!key.is_text) return non_text_key_text(key.text_or_type);
        return take_in(r, item, level + 1);
      });
    default: return std::nullopt;
  }
}

template <typename R>
std::expected<Json, std::string> to_json(const R& r, typename R::Node value, std::size_t level) {
  switch (r.kind(value)) {
    case DocKind::none: return Json(nullptr);
    case DocKind::boolean: return Json(r.boolean(value));
    case DocKind::int_signed: {
      // Non-negative numbers are unsigned in the JSON value model.
      const int64_t v = r.int_signed(value);
      return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
    }
    case DocKind::int_unsigned: return Json(r.int_unsigned(value));
    case DocKind::big_int: return Failure(big_int_failure(r, value, "any value"));
    case DocKind::floating: {
      const double v = r.floating(value);
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case DocKind::text: return Json(std::string(r.text(value)));
    case DocKind::bytes: return Failure(invalid_type("byte array", "any valid JSON value"));
    case DocKind::list: {
      if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
      Json array = Json::array();
      const std::size_t n = r.list_size(value);
      for (std::size_t i = 0; i < n; ++i) {
        auto element = to_json(r, r.list_at(value, i), level + 1);
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      return array;
    }
    case DocKind::dict: {
      if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
      Json object = Json::object();
      auto failure = r.for_each_entry(value, [&](DocKey key, typename R::Node item) -> std::optional<std::string> {
        if (!key.is_text) return non_text_key_text(key.text_or_type);
        auto member = to_json(r, item, level + 1);
        if (!member) return std::move(member.error());
        // A later duplicate key wins (a mapping read through a PyDoc may
        // repeat one).
        object[std::string(key.text_or_type)] = std::move(*member);
        return std::nullopt;
      });
      if (failure) return Failure(std::move(*failure));
      return object;
    }
  }
  return Json(nullptr);
}

// An int of the document (within 64 bits), when it is one.
struct IntFound {
  bool negative;
  uint64_t value;         // when not negative
  int64_t signed_value;   // when negative
};

template <typename R>
std::optional<IntFound> int_of(const R& r, typename R::Node value) {
  switch (r.kind(value)) {
    case DocKind::int_signed: {
      const int64_t s = r.int_signed(value);
      if (s < 0) return IntFound{true, 0, s};
      return IntFound{false, static_cast<uint64_t>(s), 0};
    }
    case DocKind::int_unsigned: return IntFound{false, r.int_unsigned(value), 0};
    default: return std::nullopt;
  }
}

// An optional unsigned field (http_status "u16", retry_after_ms "u64"): None
// is absent.
template <typename R>
std::expected<std::optional<uint64_t>, std::string> optional_unsigned(const R& r, typename R::Node value,
                                                                      uint64_t max, std::string_view expected) {
  if (r.kind(value) == DocKind::none) return std::optional<uint64_t>();
  const auto found = int_of(r, value);
  if (!found) return Failure(invalid_type(describe(r, value), expected));
  if (found->negative) {
    return Failure(fmt::format("invalid value: {}, expected {}", describe_integer(found->signed_value), expected));
  }
  if (found->value > max) {
    return Failure(fmt::format("invalid value: {}, expected {}", describe_integer(found->value), expected));
  }
  return std::optional<uint64_t>(found->value);
}

template <typename R>
std::expected<ErrorClass, std::string> error_class(const R& r, typename R::Node value) {
  const auto by_name = [](std::string_view name) -> std::expected<ErrorClass, std::string> {
    if (auto cls = error_class_from_name(name)) return *cls;
    return Failure(fmt::format(
        "unknown variant `{}`, expected one of `conn`, `timeout`, `http`, `cancelled`, `other`", name));
  };
  const DocKind kind = r.kind(value);
  if (kind == DocKind::text) return by_name(r.text(value));
  if (kind == DocKind::dict) {
    // The unit-variant mapping form: {"conn": None}. The key is judged while
    // the reader still holds it.
    std::size_t count = 0;
    std::expected<ErrorClass, std::string> found = Failure(std::string());
    r.for_each_entry(value, [&](DocKey key, typename R::Node item) -> std::optional<std::string> {
      if (count++ > 0) return std::nullopt;
      if (!key.is_text) {
        found = Failure(non_text_key_text(key.text_or_type));
      } else if (found = by_name(key.text_or_type); found && r.kind(item) != DocKind::none) {
        found = Failure(invalid_type(describe(r, item), "unit"));
      }
      return std::nullopt;
    });
    if (count != 1) return Failure(std::string("invalid value: map, expected map with a single key"));
    return found;
  }
  return Failure(invalid_type(describe(r, value), "string or map"));
}

enum class Status { ok, error };

// The status is read as the variant's name: only text is a name.
template <typename R>
std::expected<Status, std::string> read_status(const R& r, typename R::Node value) {
  if (r.kind(value) != DocKind::text) return Failure(std::string(kDictKeysMustBeStr));
  const std::string_view text = r.text(value);
  if (text == "ok") return Status::ok;
  if (text == "error") return Status::error;
  return Failure(fmt::format("unknown variant `{}`, expected `ok` or `error`", text));
}

inline constexpr std::array<std::string_view, 5> kErrorFields = {"class", "http_status", "retry_after_ms",
                                                                  "message", "original"};

// Reads error field `index` into `error`; `level` is the level of the
// containing mapping or sequence.
template <typename R>
std::expected<void, std::string> read_error_field(const R& r, std::size_t index, typename R::Node value,
                                                  AttemptError& error, std::size_t level) {
  switch (index) {
    case 0: {
      auto cls = error_class(r, value);
      if (!cls) return Failure(std::move(cls.error()));
      error.error_class = *cls;
      return {};
    }
    case 1: {
      auto status = optional_unsigned(r, value, std::numeric_limits<uint16_t>::max(), "u16");
      if (!status) return Failure(std::move(status.error()));
      error.http_status =
          status->has_value() ? std::optional<uint16_t>(static_cast<uint16_t>(**status)) : std::nullopt;
      return {};
    }
    case 2: {
      auto wait = optional_unsigned(r, value, std::numeric_limits<uint64_t>::max(), "u64");
      if (!wait) return Failure(std::move(wait.error()));
      error.retry_after_ms = *wait;
      return {};
    }
    case 3: {
      if (r.kind(value) != DocKind::text) return Failure(invalid_type(describe(r, value), "a string"));
      error.message = std::string(r.text(value));
      return {};
    }
    default: {
      if (r.kind(value) == DocKind::none) {
        error.original.reset();
        return {};
      }
      auto json = to_json(r, value, level + 1);
      if (!json) return Failure(std::move(json.error()));
      error.original = std::move(*json);
      return {};
    }
  }
}

// The fields of an attempt-result mapping, in order: in place for the usual
// few, spilling to the heap only for a mapping with many keys.
template <typename Node>
class FieldList {
 public:
  void emplace_back(std::string_view key, Node value) {
    if (count_ < near_.size()) {
      near_[count_++] = {key, value};
    } else {
      far_.emplace_back(key, value);
    }
  }
  // Calls f(key, value) in order until it gives a failure text.
  template <typename F>
  std::optional<std::string> each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (auto failure = f(near_[i].first, near_[i].second)) return failure;
    }
    for (const auto& [key, value] : far_) {
      if (auto failure = f(key, value)) return failure;
    }
    return std::nullopt;
  }

 private:
  std::array<std::pair<std::string_view, Node>, 6> near_{};
  std::size_t count_ = 0;
  std::vector<std::pair<std::string_view, Node>> far_;
};

template <typename R>
std::expected<AttemptResult, std::string> from_dict(const R& r, typename R::Node dict) {
  using Node = typename R::Node;
  std::optional<Status> status;
  FieldList<Node> fields;  // the fields other than status, in order
  auto failure = r.for_each_entry(dict, [&](DocKey key, Node value) -> std::optional<std::string> {
    if (!key.is_text) return non_text_key_text(key.text_or_type);
    if (key.text_or_type == "status") {
      if (status) return duplicate_field("status");
      auto read = read_status(r, value);
      if (!read) return std::move(read.error());
      status = *read;
      return std::nullopt;
    }
    if (auto bad = take_in(r, value, 2)) return bad;
    fields.emplace_back(key.text_or_type, value);
    return std::nullopt;
  });
  if (failure) return Failure(std::move(*failure));
  if (!status) return Failure(missing_field("status"));

  if (*status == Status::ok) {
    std::optional<Json> payload;
    auto refused = fields.each([&](std::string_view key, Node value) -> std::optional<std::string> {
      if (key != "payload") return std::nullopt;
      if (payload) return duplicate_field("payload");
      auto json = to_json(r, value, 2);
      if (!json) return std::move(json.error());
      payload = std::move(*json);
      return std::nullopt;
    });
    if (refused) return Failure(std::move(*refused));
    if (!payload) return Failure(missing_field("payload"));
    return AttemptOk{std::move(*payload)};
  }

  AttemptError error;
  std::array<bool, 5> seen{};
  auto refused = fields.each([&](std::string_view key, Node value) -> std::optional<std::string> {
    for (std::size_t i = 0; i < kErrorFields.size(); ++i) {
      if (key != kErrorFields[i]) continue;
      if (seen[i]) return duplicate_field(kErrorFields[i]);
      seen[i] = true;
      auto read = read_error_field(r, i, value, error, 1);
      if (!read) return std::move(read.error());
      break;
    }
    return std::nullopt;
  });
  if (refused) return Failure(std::move(*refused));
  if (!seen[0]) return Failure(missing_field("class"));
  return error;
}

template <typename R>
std::expected<AttemptResult, std::string> from_list(const R& r, typename R::Node list) {
  const std::size_t size = r.list_size(list);
  if (size == 0) return Failure(missing_field("status"));
  auto status = read_status(r, r.list_at(list, 0));
  if (!status) return Failure(std::move(status.error()));
  const std::size_t rest = size - 1;
  for (std::size_t i = 1; i < size; ++i) {
    if (auto failure = take_in(r, r.list_at(list, i), 2)) return Failure(std::move(*failure));
  }

  if (*status == Status::ok) {
    if (rest == 0) {
      return Failure(std::string("invalid length 0, expected struct variant AttemptResult::Ok with 1 element"));
    }
    auto payload = to_json(r, r.list_at(list, 1), 2);
    if (!payload) return Failure(std::move(payload.error()));
    if (rest > 1) return Failure(fmt::format("invalid length {}, expected 1 element in sequence", rest));
    return AttemptOk{std::move(*payload)};
  }

  if (rest == 0) {
    return Failure(std::string("invalid length 0, expected struct variant AttemptResult::Error with 5 elements"));
  }
  AttemptError error;
  for (std::size_t i = 0; i < rest && i < kErrorFields.size(); ++i) {
    auto read = read_error_field(r, i, r.list_at(list, i + 1), error, 1);
    if (!read) return Failure(std::move(read.error()));
  }
  if (rest > kErrorFields.size()) {
    return Failure(fmt::format("invalid length {}, expected 5 elements in sequence", rest));
  }
  return error;
}

}  // namespace attempt_decode

// A mapping tagged by "status" ("ok" with payload; "error" with class,
// http_status, retry_after_ms, message, original), or a sequence whose first
// element is the status and the rest the variant's fields by position.
template <typename R>
std::expected<AttemptResult, std::string> decode_attempt_result_with(const R& r, typename R::Node value) {
  switch (r.kind(value)) {
    case DocKind::dict: return attempt_decode::from_dict(r, value);
    case DocKind::list: return attempt_decode::from_list(r, value);
    default:
      return std::unexpected(attempt_decode::invalid_type(attempt_decode::describe(r, value),
                                                          "internally tagged enum AttemptResult"));
  }
}

}  // namespace varn
