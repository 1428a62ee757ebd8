// What the two object readers (object_json.h: a Python object to a JSON
// value; object_doc.h: to a PyDoc) share as they walk a Python object: the
// depth limit's text, a str's UTF-8, iteration of any iterable and any
// mapping, the abstract kinds (collections.abc.Sequence and Mapping), ints
// within 64 bits, and the refusal of an unknown type. Every failure is a
// text (a Python error's text, the error cleared). The interpreter lock is
// held throughout.
#pragma once

#include "python/convert/py_ref.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/convert/core_error.h"

namespace varn::python::object_walk {

using Failure = std::unexpected<std::string>;

// Both readers and the JSON writer stop at kPyDocMaxDepth levels of nesting
// with this text, so a list that contains itself is an error, not a stack
// overflow.
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// A str's UTF-8 (kept by the str object); a lone surrogate fails with the
// encoding error's text.
std::expected<std::string_view, std::string> text_of(PyObject* text);

// What an object of no concrete type the readers know counts as: a
// collections.abc.Sequence (checked first), a Mapping, or neither; failure:
// the error's text.
enum class AbstractKind { sequence, mapping, other };
std::expected<AbstractKind, std::string> abstract_kind(PyObject* object);

// An int within 64 bits: its value, or nullopt when it is beyond.
struct IntValue {
  bool is_signed;
  int64_t signed_value;
  uint64_t unsigned_value;
};
std::expected<std::optional<IntValue>, std::string> int_value(PyObject* object);

// A bytearray's refusal, by both readers.
inline std::string bytearray_text() { return "unexpected type: 'bytearray' object is not a JSON value"; }

// "unsupported type {the type's qualified name}".
std::string unsupported_type(PyObject* object);

// Iterates any iterable, calling f(item) (borrowed) until it fails.
template <typename F>
std::optional<std::string> for_each_iterated(PyObject* iterable, F&& f) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(iterable));
  if (!iterator) return take_python_error_text();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (auto failure = f(item.get())) return failure;
  }
  if (PyErr_Occurred()) return take_python_error_text();
  return std::nullopt;
}

// Calls f(key, value) for each entry of a mapping until it fails: a dict's
// own entries (each held while f runs, which may call back into Python and
// change the dict), else each pair of the mapping's items().
template <typename F>
std::optional<std::string> for_each_entry(PyObject* mapping, F&& f) {
  if (PyDict_Check(mapping)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
      PyRef hold_key = PyRef::borrow(key);
      PyRef hold_value = PyRef::borrow(value);
      if (auto failure = f(key, value)) return failure;
    }
    return std::nullopt;
  }
  PyRef items = PyRef::steal(PyMapping_Items(mapping));
  if (!items) return take_python_error_text();
  return for_each_iterated(items.get(), [&](PyObject* pair) -> std::optional<std::string> {
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) return std::string("mapping items must be pairs");
    return f(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
  });
}

}  // namespace varn::python::object_walk
