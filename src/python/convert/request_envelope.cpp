#include "python/convert/request_envelope.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/convert/object_json.h"
#include "records/decode.h"

namespace varn::python {

namespace {

// The envelope's five keys.
enum RequestField : std::size_t { f_v, f_target, f_op, f_idempotent, f_args_hash, f_count };
constexpr std::array<const char*, f_count> kFieldNames = {"v", "target", "op", "idempotent", "args_hash"};

// Which of the five keys an exact str is; f_count for none. The names are
// interned once: the keys of a dict display in Python source are interned
// too, so a key is usually found by identity, and only a key built at run
// time is compared by its text.
std::size_t request_field(PyObject* key) {
  static const std::array<PyObject*, f_count> interned_names = [] {
    std::array<PyObject*, f_count> names{};
    for (std::size_t i = 0; i < f_count; ++i) {
      if ((names[i] = PyUnicode_InternFromString(kFieldNames[i])) == nullptr) PyErr_Clear();  // compared by text then
    }
    return names;
  }();
  for (std::size_t i = 0; i < f_count; ++i) {
    if (key == interned_names[i]) return i;
  }
  for (std::size_t i = 0; i < f_count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, kFieldNames[i]) == 0) return i;
  }
  return f_count;
}

// An exact str's UTF-8 (kept by the str); nullopt (the error cleared) for
// any other value or a str with a lone surrogate.
std::optional<std::string_view> exact_text(PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return std::nullopt;
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &length);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(length));
}

// Sets one field of `result` from a value of its exact type: "v" an int from
// 0 to 2**32-1, "target" and "op" a str, "args_hash" a str or None,
// "idempotent" True or False. False when the value is of another type.
bool read_field(Request& result, std::size_t field, PyObject* value) {
  switch (field) {
    case f_v: {
      if (!PyLong_CheckExact(value)) return false;
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow != 0 || v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) return false;
      result.v = static_cast<uint32_t>(v);
      return true;
    }
    case f_idempotent:
      if (value != Py_True && value != Py_False) return false;
      result.idempotent = value == Py_True;
      return true;
    default: {
      if (field == f_args_hash && value == Py_None) return true;
      auto text = exact_text(value);
      if (!text) return false;
      if (field == f_target) {
        result.target.assign(*text);
      } else if (field == f_op) {
        result.op.assign(*text);
      } else {
        result.args_hash.emplace(*text);
      }
      return true;
    }
  }
}

}  // namespace

std::optional<Request> read_plain_request(PyObject* request) {
  if (!PyDict_CheckExact(request)) return std::nullopt;
  const Py_ssize_t size = PyDict_Size(request);
  if (size < 3 || size > 5) return std::nullopt;
  Request result;
  std::array<bool, f_count> seen{};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(request, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    const std::size_t field = request_field(key);
    if (field == f_count || seen[field]) return std::nullopt;
    seen[field] = true;
    if (!read_field(result, field, value)) return std::nullopt;
  }
  if (!seen[f_v] || !seen[f_target] || !seen[f_op]) return std::nullopt;
  return result;
}

std::expected<Request, VarnError> decode_request_envelope(PyObject* request) {
  if (auto plain = read_plain_request(request)) return std::move(*plain);
  auto value = object_to_json(request);
  if (!value) return std::unexpected(VarnError{ErrorCode::E003, "request envelope not decodable: " + value.error()});
  if (value->is_object() && !value->contains("idempotent")) (*value)["idempotent"] = false;
  auto decoded = deserialize_request(*value);
  if (!decoded) return std::unexpected(VarnError{ErrorCode::E003, "request envelope invalid: " + decoded.error()});
  return std::move(*decoded);
}

}  // namespace varn::python
