// PyDoc: a Python object as the attempt-result reader sees it. A JSON value
// cannot tell None from null, hold bytes, hold integers beyond 64 bits or
// keep a dict's keys in insertion order with keys that are not text; the
// effect's return value needs all of that to be read by the exact rules of
// its decoder. The binding builds a PyDoc from the returned object (failing
// with its object reader's own text for kinds it does not know: list, tuple,
// set and other sequences become a PyList, dicts and other mappings a
// PyDict); everything after that is plain C++ and testable without Python.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varn {

struct PyDoc;

// Python's None.
struct PyNone {
  friend bool operator==(const PyNone&, const PyNone&) = default;
};

// An int outside both the signed and the unsigned 64-bit ranges, as its
// decimal text (a leading "-" when negative), e.g. str(2**64).
struct PyBigInt {
  std::string decimal;
  friend bool operator==(const PyBigInt&, const PyBigInt&) = default;
};

// A bytes object (read as a byte array, which no JSON value accepts).
struct PyBytes {
  std::string data;
  friend bool operator==(const PyBytes&, const PyBytes&) = default;
};

// A list, tuple, set or other sequence, elements in iteration order.
struct PyList {
  std::vector<PyDoc> items;
  friend bool operator==(const PyList&, const PyList&) = default;
};

// A dict key that is not a str: only its type's name is kept, for the error.
struct PyNonTextKey {
  std::string type_name;
  friend bool operator==(const PyNonTextKey&, const PyNonTextKey&) = default;
};

using PyDictKey = std::variant<std::string, PyNonTextKey>;

// A dict or other mapping, entries in insertion (iteration) order.
struct PyDict {
  std::vector<std::pair<PyDictKey, PyDoc>> entries;
  friend bool operator==(const PyDict&, const PyDict&) = default;
};

struct PyDoc {
  // int64_t holds every int from -2**63 to 2**63-1 and uint64_t the rest up to
  // 2**64-1; either may hold a non-negative value. Beyond: PyBigInt.
  using Value = std::variant<PyNone, bool, int64_t, uint64_t, PyBigInt, double, std::string,
                             PyBytes, PyList, PyDict>;
  Value value;

  PyDoc() : value(PyNone{}) {}
  template <typename T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, PyDoc>)
  PyDoc(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose, for literals in tables
  PyDoc(const char* text) : value(std::string(text)) {}  // NOLINT
  PyDoc(int v) : value(static_cast<int64_t>(v)) {}       // NOLINT

  friend bool operator==(const PyDoc&, const PyDoc&) = default;
};

// Builders that keep construction sites short.
inline PyDoc py_list(std::vector<PyDoc> items) { return PyDoc(PyList{std::move(items)}); }
inline PyDoc py_dict(std::vector<std::pair<PyDictKey, PyDoc>> entries) {
  return PyDoc(PyDict{std::move(entries)});
}
inline PyDoc py_bytes(std::string data) { return PyDoc(PyBytes{std::move(data)}); }
inline PyDoc py_big_int(std::string decimal) { return PyDoc(PyBigInt{std::move(decimal)}); }

}  // namespace varn
