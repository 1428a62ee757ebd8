/*
 * Decodes the request envelope from a JSON value and, through the shared attempt decoder, the
 * attempt result, error class and JSON form of a PyDoc. A request is read either as an object,
 * matched key by key against the five field names, or as a positional array. Both paths send each
 * value through one field reader, so type checks and error texts agree. PyDocReader exposes the
 * PyDoc variant through the accessors the attempt_decode templates call, so each public entry
 * point only hands them a reader and the root node. Failures come back as the error text of a
 * std::expected.
 */
#include "records/decode.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "records/attempt_decode.h"
#include "support/unexpected_text.h"

namespace varn {
namespace {

using Failure = std::unexpected<std::string>;

using attempt_decode::invalid_type;
using attempt_decode::missing_field;


// ---------------------------------------------------------------------------
// Request, from a JSON value.

std::expected<uint32_t, std::string> request_u32(const Json& value) {
  // Unsigned integers are tried first. The signed branch then takes what remains, which includes
  // every negative. E.g. 4294967296 fails with the u32 text here, and -1 fails on the signed
  // branch.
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
  // Floats, strings, booleans, null, arrays and objects all fail with the invalid-type text naming
  // what was found.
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
  // A JSON null becomes an absent hash. Any other non-string is refused with the string reader's
  // text.
  if (value.is_null()) return std::optional<std::string>();
  auto text = request_string(value);
  if (!text) return Failure(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Reads field `index` (0 v, 1 target, 2 op, 3 idempotent, 4 args_hash) into
// the request.
std::expected<void, std::string> read_request_field(std::size_t index, const Json& value,
                                                    Request& request) {
  // Callers pass only 0 to 4, so the default case is args_hash. Fields 1 and 2 share the string
  // reader.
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

// This order is both the positional order of the array form and the index that read_request_field
// switches on.
constexpr std::array<std::string_view, 5> kRequestFields = {"v", "target", "op", "idempotent",
                                                             "args_hash"};

std::expected<Request, std::string> request_from_object(const Json& object) {
  Request request;
  std::array<bool, 5> seen{};
  // The object's members come in byte order of their keys, so with several
  // bad members the first in that order is reported.
  for (const auto& [key, value] : object.items()) {
    // A key that matches none of the five is skipped without error.
    for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
      if (key != kRequestFields[i]) continue;
      auto read = read_request_field(i, value, request);
      if (!read) return Failure(std::move(read.error()));
      seen[i] = true;
      break;
    }
  }
  // Only the first four fields are required, and args_hash stays empty when absent. Missing fields
  // are checked after every member was read, so a badly typed member is reported before a missing
  // one. E.g. an object without op but with "v":"x" reports the v type error.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return Failure(missing_field(kRequestFields[i]));
  }
  return request;
}

std::expected<Request, std::string> request_from_array(const Json& array) {
  Request request;
  const std::size_t count = array.size();
  // An array of 4 stops cleanly before args_hash. A shorter array reads its elements until it runs
  // out, so with 3 elements any type error among them wins over the "invalid length 3" text.
  for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
    if (i >= count) {
      if (i == 4) break;  // args_hash may be left off
      return Failure(fmt::format("invalid length {}, expected struct Request with 5 elements", count));
    }
    auto read = read_request_field(i, array[i], request);
    if (!read) return Failure(std::move(read.error()));
  }
  // The length check comes only after all five fields decoded, so a 6-element array with a bad
  // field reports that field, not the length.
  if (count > kRequestFields.size()) {
    return Failure(fmt::format("invalid length {}, expected fewer elements in array", count));
  }
  return request;
}

// ---------------------------------------------------------------------------
// Attempt result, from a PyDoc: the reader of the shared decoder.

class PyDocReader {
 public:
  using Node = const PyDoc*;

  // Maps the active alternative to the DocKind the shared decoder branches on. The final else
  // covers only PyDict, the last alternative.
  DocKind kind(Node value) const {
    return std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, PyNone>) return DocKind::none;
          else if constexpr (std::is_same_v<T, bool>) return DocKind::boolean;
          else if constexpr (std::is_same_v<T, int64_t>) return DocKind::int_signed;
          else if constexpr (std::is_same_v<T, uint64_t>) return DocKind::int_unsigned;
          else if constexpr (std::is_same_v<T, PyBigInt>) return DocKind::big_int;
          else if constexpr (std::is_same_v<T, double>) return DocKind::floating;
          else if constexpr (std::is_same_v<T, std::string>) return DocKind::text;
          else if constexpr (std::is_same_v<T, PyBytes>) return DocKind::bytes;
          else if constexpr (std::is_same_v<T, PyList>) return DocKind::list;
          else return DocKind::dict;
        },
        value->value);
  }
  // These accessors use std::get, so each assumes the decoder checked kind() first.
  bool boolean(Node value) const { return std::get<bool>(value->value); }
  int64_t int_signed(Node value) const { return std::get<int64_t>(value->value); }
  uint64_t int_unsigned(Node value) const { return std::get<uint64_t>(value->value); }
  double floating(Node value) const { return std::get<double>(value->value); }
  std::string_view text(Node value) const { return std::get<std::string>(value->value); }
  std::string big_int_decimal(Node value) const { return std::get<PyBigInt>(value->value).decimal; }
  std::size_t list_size(Node value) const { return std::get<PyList>(value->value).items.size(); }
  // The pointer points into the list and stays valid as long as the PyDoc it came from.
  Node list_at(Node value, std::size_t i) const { return &std::get<PyList>(value->value).items[i]; }
  template <typename F>
  std::optional<std::string> for_each_entry(Node value, F&& f) const {
    // Entries are visited in insertion order, and the first failure the callback returns ends the
    // walk. A non-text key is passed flagged false with its type name, so the decoder can refuse
    // it.
    for (const auto& [key, item] : std::get<PyDict>(value->value).entries) {
      const auto* text = std::get_if<std::string>(&key);
      const DocKey doc_key = text != nullptr ? DocKey{true, *text}
                                             : DocKey{false, std::get<PyNonTextKey>(key).type_name};
      if (auto failure = f(doc_key, &item)) return failure;
    }
    return std::nullopt;
  }
};

}  // namespace

// E.g. the type name int gives "unexpected type: 'int' object is not a str".
std::string non_text_key_text(std::string_view type_name) {
  return fmt::format("unexpected type: '{}' object is not a str", type_name);
}

std::string describe_py_doc(const PyDoc& value) {
  return attempt_decode::describe(PyDocReader(), &value);
}

std::expected<Request, std::string> deserialize_request(const Json& value) {
  // Objects and arrays take their own readers. Any other JSON kind is an invalid type for struct
  // Request.
  if (value.is_object()) return request_from_object(value);
  if (value.is_array()) return request_from_array(value);
  return Failure(invalid_type(describe_json(value), "struct Request"));
}

std::expected<AttemptResult, std::string> deserialize_attempt_result(const PyDoc& value) {
  return decode_attempt_result_with(PyDocReader(), &value);
}

std::expected<ErrorClass, std::string> deserialize_error_class(const PyDoc& value) {
  return attempt_decode::error_class(PyDocReader(), &value);
}

std::expected<Json, std::string> py_doc_to_json(const PyDoc& value) {
  return attempt_decode::to_json(PyDocReader(), &value, 1);
}

}  // namespace varn
