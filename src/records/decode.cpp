#include "records/decode.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "support/unexpected_text.h"

namespace varn {
namespace {

using Failure = std::unexpected<std::string>;

std::string invalid_type(const std::string& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

constexpr std::string_view kDictKeysMustBeStr = "dict keys must have type str";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// ---------------------------------------------------------------------------
// Request, from a JSON value.

std::expected<uint32_t, std::string> request_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) {
      return Failure(fmt::format("invalid value: {}, expected u32", describe_integer(n)));
    }
    return static_cast<uint32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
      return Failure(fmt::format("invalid value: {}, expected u32", describe_integer(n)));
    }
    return static_cast<uint32_t>(n);
  }
  return Failure(invalid_type(describe_json(value), "u32"));
}

std::expected<std::string, std::string> request_string(const Json& value) {
  if (!value.is_string()) return Failure(invalid_type(describe_json(value), "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> request_bool(const Json& value) {
  if (!value.is_boolean()) return Failure(invalid_type(describe_json(value), "a boolean"));
  return value.get<bool>();
}

std::expected<std::optional<std::string>, std::string> request_optional_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = request_string(value);
  if (!text) return Failure(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Reads field `index` (0 v, 1 target, 2 op, 3 idempotent, 4 args_hash) into
// the request.
std::expected<void, std::string> read_request_field(std::size_t index, const Json& value,
                                                    Request& request) {
  switch (index) {
    case 0: {
      auto v = request_u32(value);
      if (!v) return Failure(std::move(v.error()));
      request.v = *v;
      return {};
    }
    case 1:
    case 2: {
      auto text = request_string(value);
      if (!text) return Failure(std::move(text.error()));
      (index == 1 ? request.target : request.op) = std::move(*text);
      return {};
    }
    case 3: {
      auto flag = request_bool(value);
      if (!flag) return Failure(std::move(flag.error()));
      request.idempotent = *flag;
      return {};
    }
    default: {
      auto hash = request_optional_string(value);
      if (!hash) return Failure(std::move(hash.error()));
      request.args_hash = std::move(*hash);
      return {};
    }
  }
}

constexpr std::array<std::string_view, 5> kRequestFields = {"v", "target", "op", "idempotent",
                                                             "args_hash"};

std::expected<Request, std::string> request_from_object(const Json& object) {
  Request request;
  std::array<bool, 5> seen{};
  // The object's members come in byte order of their keys, so with several
  // bad members the first in that order is reported.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
      if (key != kRequestFields[i]) continue;
      auto read = read_request_field(i, value, request);
      if (!read) return Failure(std::move(read.error()));
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return Failure(missing_field(kRequestFields[i]));
  }
  return request;
}

std::expected<Request, std::string> request_from_array(const Json& array) {
  Request request;
  const std::size_t count = array.size();
  for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
    if (i >= count) {
      if (i == 4) break;  // args_hash may be left off
      return Failure(fmt::format("invalid length {}, expected struct Request with 5 elements", count));
    }
    auto read = read_request_field(i, array[i], request);
    if (!read) return Failure(std::move(read.error()));
  }
  if (count > kRequestFields.size()) {
    return Failure(fmt::format("invalid length {}, expected fewer elements in array", count));
  }
  return request;
}

// ---------------------------------------------------------------------------
// Attempt result, from a PyDoc.

bool is_negative(const PyBigInt& big) { return !big.decimal.empty() && big.decimal.front() == '-'; }

// The failure of an int beyond 64 bits, wherever the reader meets one: such
// an int has no form in any field, so it is refused as found. Every such int
// gets this one text, however many digits it has.
std::string big_int_failure(const PyBigInt& big, std::string_view expected) {
  return invalid_type(describe_py_doc(PyDoc(big)), expected);
}

// Reading a value the way every field value is first taken in: ints beyond
// 64 bits, non-text dict keys and too deep nesting are refused here, in
// document order, before any field rule looks at the value. `level` is the
// nesting level a container at this place would have.
std::optional<std::string> take_in(const PyDoc& value, std::size_t level) {
  if (const auto* big = std::get_if<PyBigInt>(&value.value)) {
    return big_int_failure(*big, "any value");
  }
  if (const auto* list = std::get_if<PyList>(&value.value)) {
    if (level >= kPyDocMaxDepth) return std::string(kRecursionLimit);
    for (const auto& item : list->items) {
      if (auto failure = take_in(item, level + 1)) return failure;
    }
    return std::nullopt;
  }
  if (const auto* dict = std::get_if<PyDict>(&value.value)) {
    if (level >= kPyDocMaxDepth) return std::string(kRecursionLimit);
    for (const auto& [key, item] : dict->entries) {
      if (const auto* other = std::get_if<PyNonTextKey>(&key)) {
        return non_text_key_text(other->type_name);
      }
      if (auto failure = take_in(item, level + 1)) return failure;
    }
  }
  return std::nullopt;
}

std::expected<Json, std::string> to_json(const PyDoc& value, std::size_t level) {
  return std::visit(
      [&](const auto& v) -> std::expected<Json, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PyNone>) {
          return Json(nullptr);
        } else if constexpr (std::is_same_v<T, bool>) {
          return Json(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Non-negative numbers are unsigned in the JSON value model.
          return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return Json(v);
        } else if constexpr (std::is_same_v<T, PyBigInt>) {
          return Failure(big_int_failure(v, "any value"));
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? Json(v) : Json(nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Json(v);
        } else if constexpr (std::is_same_v<T, PyBytes>) {
          return Failure(invalid_type("byte array", "any valid JSON value"));
        } else if constexpr (std::is_same_v<T, PyList>) {
          if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
          Json array = Json::array();
          for (const auto& item : v.items) {
            auto element = to_json(item, level + 1);
            if (!element) return element;
            array.push_back(std::move(*element));
          }
          return array;
        } else {
          static_assert(std::is_same_v<T, PyDict>);
          if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
          Json object = Json::object();
          for (const auto& [key, item] : v.entries) {
            const auto* text = std::get_if<std::string>(&key);
            if (text == nullptr) {
              return Failure(non_text_key_text(std::get<PyNonTextKey>(key).type_name));
            }
            auto member = to_json(item, level + 1);
            if (!member) return member;
            object[*text] = std::move(*member);
          }
          return object;
        }
      },
      value.value);
}

// An int of the document (within 64 bits), when it is one.
struct IntFound {
  bool negative;
  uint64_t magnitude_or_value;  // the value when not negative
  int64_t signed_value;         // the value when negative
};

std::optional<IntFound> int_of(const PyDoc& value) {
  if (const auto* s = std::get_if<int64_t>(&value.value)) {
    if (*s < 0) return IntFound{true, 0, *s};
    return IntFound{false, static_cast<uint64_t>(*s), 0};
  }
  if (const auto* u = std::get_if<uint64_t>(&value.value)) return IntFound{false, *u, 0};
  return std::nullopt;
}

// An optional unsigned field (http_status "u16", retry_after_ms "u64"): None
// is absent.
std::expected<std::optional<uint64_t>, std::string> optional_unsigned(const PyDoc& value,
                                                                      uint64_t max,
                                                                      std::string_view expected) {
  if (std::holds_alternative<PyNone>(value.value)) return std::optional<uint64_t>();
  const auto found = int_of(value);
  if (!found) return Failure(invalid_type(describe_py_doc(value), expected));
  if (found->negative) {
    return Failure(fmt::format("invalid value: {}, expected {}", describe_integer(found->signed_value),
                               expected));
  }
  if (found->magnitude_or_value > max) {
    return Failure(fmt::format("invalid value: {}, expected {}",
                               describe_integer(found->magnitude_or_value), expected));
  }
  return std::optional<uint64_t>(found->magnitude_or_value);
}

std::expected<std::string, std::string> message_text(const PyDoc& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
  return Failure(invalid_type(describe_py_doc(value), "a string"));
}

std::expected<std::optional<Json>, std::string> optional_json(const PyDoc& value,
                                                              std::size_t level) {
  if (std::holds_alternative<PyNone>(value.value)) return std::optional<Json>();
  auto json = to_json(value, level);
  if (!json) return Failure(std::move(json.error()));
  return std::optional<Json>(std::move(*json));
}

enum class Status { ok, error };

// The status is read as the variant's name: only text is a name.
std::expected<Status, std::string> read_status(const PyDoc& value) {
  const auto* text = std::get_if<std::string>(&value.value);
  if (text == nullptr) return Failure(std::string(kDictKeysMustBeStr));
  if (*text == "ok") return Status::ok;
  if (*text == "error") return Status::error;
  return Failure(fmt::format("unknown variant `{}`, expected `ok` or `error`", *text));
}

constexpr std::array<std::string_view, 5> kErrorFields = {"class", "http_status", "retry_after_ms",
                                                           "message", "original"};

// Reads error field `index` into `error`; `level` is the level of the
// containing mapping or sequence.
std::expected<void, std::string> read_error_field(std::size_t index, const PyDoc& value,
                                                  AttemptError& error, std::size_t level) {
  switch (index) {
    case 0: {
      auto cls = deserialize_error_class(value);
      if (!cls) return Failure(std::move(cls.error()));
      error.error_class = *cls;
      return {};
    }
    case 1: {
      auto status = optional_unsigned(value, std::numeric_limits<uint16_t>::max(), "u16");
      if (!status) return Failure(std::move(status.error()));
      error.http_status = status->has_value() ? std::optional<uint16_t>(static_cast<uint16_t>(**status))
                                              : std::nullopt;
      return {};
    }
    case 2: {
      auto wait = optional_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
      if (!wait) return Failure(std::move(wait.error()));
      error.retry_after_ms = *wait;
      return {};
    }
    case 3: {
      auto message = message_text(value);
      if (!message) return Failure(std::move(message.error()));
      error.message = std::move(*message);
      return {};
    }
    default: {
      auto original = optional_json(value, level + 1);
      if (!original) return Failure(std::move(original.error()));
      error.original = std::move(*original);
      return {};
    }
  }
}

std::expected<AttemptResult, std::string> attempt_from_dict(const PyDict& dict) {
  std::optional<Status> status;
  std::vector<const std::pair<PyDictKey, PyDoc>*> fields;
  fields.reserve(dict.entries.size());
  for (const auto& entry : dict.entries) {
    const auto* key = std::get_if<std::string>(&entry.first);
    if (key == nullptr) return Failure(non_text_key_text(std::get<PyNonTextKey>(entry.first).type_name));
    if (*key == "status") {
      if (status) return Failure(duplicate_field("status"));
      auto read = read_status(entry.second);
      if (!read) return Failure(std::move(read.error()));
      status = *read;
      continue;
    }
    if (auto failure = take_in(entry.second, 2)) return Failure(std::move(*failure));
    fields.push_back(&entry);
  }
  if (!status) return Failure(missing_field("status"));

  if (*status == Status::ok) {
    std::optional<Json> payload;
    for (const auto* field : fields) {
      if (std::get<std::string>(field->first) != "payload") continue;
      if (payload) return Failure(duplicate_field("payload"));
      auto json = to_json(field->second, 2);
      if (!json) return Failure(std::move(json.error()));
      payload = std::move(*json);
    }
    if (!payload) return Failure(missing_field("payload"));
    return AttemptOk{std::move(*payload)};
  }

  AttemptError error;
  std::array<bool, 5> seen{};
  for (const auto* field : fields) {
    const auto& key = std::get<std::string>(field->first);
    for (std::size_t i = 0; i < kErrorFields.size(); ++i) {
      if (key != kErrorFields[i]) continue;
      if (seen[i]) return Failure(duplicate_field(kErrorFields[i]));
      seen[i] = true;
      auto read = read_error_field(i, field->second, error, 1);
      if (!read) return Failure(std::move(read.error()));
      break;
    }
  }
  if (!seen[0]) return Failure(missing_field("class"));
  return error;
}

std::expected<AttemptResult, std::string> attempt_from_list(const PyList& list) {
  if (list.items.empty()) return Failure(missing_field("status"));
  auto status = read_status(list.items.front());
  if (!status) return Failure(std::move(status.error()));
  const std::size_t rest = list.items.size() - 1;
  for (std::size_t i = 1; i < list.items.size(); ++i) {
    if (auto failure = take_in(list.items[i], 2)) return Failure(std::move(*failure));
  }

  if (*status == Status::ok) {
    if (rest == 0) {
      return Failure(std::string("invalid length 0, expected struct variant AttemptResult::Ok with 1 element"));
    }
    auto payload = to_json(list.items[1], 2);
    if (!payload) return Failure(std::move(payload.error()));
    if (rest > 1) return Failure(fmt::format("invalid length {}, expected 1 element in sequence", rest));
    return AttemptOk{std::move(*payload)};
  }

  if (rest == 0) {
    return Failure(
        std::string("invalid length 0, expected struct variant AttemptResult::Error with 5 elements"));
  }
  AttemptError error;
  for (std::size_t i = 0; i < rest && i < kErrorFields.size(); ++i) {
    auto read = read_error_field(i, list.items[i + 1], error, 1);
    if (!read) return Failure(std::move(read.error()));
  }
  if (rest > kErrorFields.size()) {
    return Failure(fmt::format("invalid length {}, expected 5 elements in sequence", rest));
  }
  return error;
}

}  // namespace

std::string non_text_key_text(std::string_view type_name) {
  return fmt::format("unexpected type: '{}' object is not a str", type_name);
}

std::string describe_py_doc(const PyDoc& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PyNone>) {
          return "unit value";
        } else if constexpr (std::is_same_v<T, bool>) {
          return describe_bool(v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return describe_integer(v);
        } else if constexpr (std::is_same_v<T, PyBigInt>) {
          return fmt::format("integer `{}` as {}", v.decimal, is_negative(v) ? "i128" : "u128");
        } else if constexpr (std::is_same_v<T, double>) {
          return describe_float(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return describe_string(v);
        } else if constexpr (std::is_same_v<T, PyBytes>) {
          return "byte array";
        } else if constexpr (std::is_same_v<T, PyList>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      value.value);
}

std::expected<Request, std::string> deserialize_request(const Json& value) {
  if (value.is_object()) return request_from_object(value);
  if (value.is_array()) return request_from_array(value);
  return Failure(invalid_type(describe_json(value), "struct Request"));
}

std::expected<AttemptResult, std::string> deserialize_attempt_result(const PyDoc& value) {
  if (const auto* dict = std::get_if<PyDict>(&value.value)) return attempt_from_dict(*dict);
  if (const auto* list = std::get_if<PyList>(&value.value)) return attempt_from_list(*list);
  if (const auto* big = std::get_if<PyBigInt>(&value.value)) {
    return Failure(big_int_failure(*big, "internally tagged enum AttemptResult"));
  }
  return Failure(invalid_type(describe_py_doc(value), "internally tagged enum AttemptResult"));
}

std::expected<ErrorClass, std::string> deserialize_error_class(const PyDoc& value) {
  const auto by_name = [](const std::string& name) -> std::expected<ErrorClass, std::string> {
    if (auto cls = error_class_from_name(name)) return *cls;
    return Failure(fmt::format(
        "unknown variant `{}`, expected one of `conn`, `timeout`, `http`, `cancelled`, `other`", name));
  };
  if (const auto* text = std::get_if<std::string>(&value.value)) return by_name(*text);
  if (const auto* dict = std::get_if<PyDict>(&value.value)) {
    // The unit-variant mapping form: {"conn": None}.
    if (dict->entries.size() != 1) {
      return Failure(std::string("invalid value: map, expected map with a single key"));
    }
    const auto& [key, item] = dict->entries.front();
    const auto* name = std::get_if<std::string>(&key);
    if (name == nullptr) return Failure(non_text_key_text(std::get<PyNonTextKey>(key).type_name));
    auto cls = by_name(*name);
    if (!cls) return cls;
    if (!std::holds_alternative<PyNone>(item.value)) {
      return Failure(invalid_type(describe_py_doc(item), "unit"));
    }
    return cls;
  }
  return Failure(invalid_type(describe_py_doc(value), "string or map"));
}

std::expected<Json, std::string> py_doc_to_json(const PyDoc& value) { return to_json(value, 1); }

}  // namespace varn
