/*
 * Converts Python objects to JSON values and back. read_object dispatches on type and recurses
 * with a depth counter. write_json rebuilds Python objects from a Json tree, and an array or
 * object reached at the depth limit raises RecursionError. Unlike the PyDoc reader, this one
 * requires ints to fit in 64 bits, refuses bytes and any non-str key, and turns non-finite floats
 * into null.
 */
#include "python/convert/object_json.h"

#include <cmath>
#include <string_view>

#include "python/convert/object_walk.h"
#include "python/convert/py_text.h"
#include "records/attempt_decode.h"

namespace varn::python {
namespace {

using namespace object_walk;

constexpr std::string_view kOutOfRange = "JSON number out of range";
constexpr std::string_view kByteArray = "invalid type: byte array, expected any valid JSON value";

std::expected<Json, std::string> read_object(PyObject* object, std::size_t level);

// Used for sets and for sequences found through abstract_kind.
std::expected<Json, std::string> read_sequence_items(PyObject* object, std::size_t level) {
  if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
  Json array = Json::array();
  auto failure = for_each_iterated(object, [&](PyObject* item) -> std::optional<std::string> {
    auto element = read_object(item, level + 1);
    if (!element) return std::move(element.error());
    array.push_back(std::move(*element));
    return std::nullopt;
  });
  if (failure) return Failure(std::move(*failure));
  return array;
}

std::optional<std::string> read_member(Json& object, PyObject* key, PyObject* value, std::size_t level) {
  // One non-str key fails the whole mapping.
  if (!PyUnicode_Check(key)) return non_text_key_text(type_name(key, "unknown"));
  auto text = text_of(key);
  if (!text) return std::move(text.error());
  auto member = read_object(value, level + 1);
  if (!member) return std::move(member.error());
  // A later key with the same text replaces the earlier value.
  object[std::string(*text)] = std::move(*member);
  return std::nullopt;
}

std::expected<Json, std::string> read_mapping(PyObject* object, std::size_t level) {
  if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
  Json result = Json::object();
  auto failure = for_each_entry(
      object, [&](PyObject* key, PyObject* value) { return read_member(result, key, value, level); });
  if (failure) return Failure(std::move(*failure));
  return result;
}

std::expected<Json, std::string> read_object(PyObject* object, std::size_t level) {
  if (object == Py_None) return Json(nullptr);
  if (PyBool_Check(object)) return Json(object == Py_True);
  if (PyLong_Check(object)) {
    auto value = int_value(object);
    if (!value) return Failure(std::move(value.error()));
    // No value means the int is outside 64 bits.
    if (!*value) return Failure(std::string(kOutOfRange));
    if (!(*value)->is_signed) return Json((*value)->unsigned_value);
    const int64_t v = (*value)->signed_value;
    // A non-negative value is always stored as unsigned, so 5 becomes number_unsigned and -5
    // becomes number_integer, whichever branch int_value took.
    return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
    const bool is_list = PyList_Check(object);
    const Py_ssize_t size = is_list ? PyList_Size(object) : PyTuple_Size(object);
    Json array = Json::array();
    // A list may change under a reader that calls back into Python, so its
    // size is read again at every step.
    for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(object) : size); ++i) {
      // If the list has shrunk, GetItem fails and the pending error's text is returned.
      PyObject* item = is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
      if (item == nullptr) return Failure(take_python_error_text());
      // Holds a reference to the item so it outlives the recursive read, even if that read changes
      // the list.
      PyRef hold = PyRef::borrow(item);
      auto element = read_object(item, level + 1);
      if (!element) return element;
      array.push_back(std::move(*element));
    }
    return array;
  }
  if (PyDict_Check(object)) return read_mapping(object, level);
  if (PyUnicode_Check(object)) {
    auto text = text_of(object);
    if (!text) return Failure(std::move(text.error()));
    return Json(std::string(*text));
  }
  if (PyBytes_Check(object)) return Failure(std::string(kByteArray));
  if (PyByteArray_Check(object)) return Failure(bytearray_text());
  if (PyFloat_Check(object)) {
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return Failure(take_python_error_text());
    // NaN and the infinities have no JSON form, so float('nan') is read as null.
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  }
  // Sets are read as arrays, in iteration order.
  if (PyAnySet_Check(object)) return read_sequence_items(object, level);
  auto kind = abstract_kind(object);
  if (!kind) return Failure(std::move(kind.error()));
  if (*kind == AbstractKind::sequence) return read_sequence_items(object, level);
  if (*kind == AbstractKind::mapping) return read_mapping(object, level);
  return Failure(unsupported_type(object));
}

// Returns a new reference, or null with a Python error set. The first failing element aborts the
// whole conversion.
PyRef write_json(const Json& value, std::size_t level) {
  switch (value.type()) {
    case Json::value_t::null: return PyRef::borrow(Py_None);
    case Json::value_t::boolean: return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned: return PyRef::steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case Json::value_t::number_integer: return PyRef::steal(PyLong_FromLongLong(value.get<int64_t>()));
    case Json::value_t::number_float: return PyRef::steal(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
    }
    case Json::value_t::array: {
      // break leaves the switch and reaches the RecursionError below.
      if (level >= kPyDocMaxDepth) break;
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return list;
      Py_ssize_t i = 0;
      for (const auto& element : value) {
        PyRef item = write_json(element, level + 1);
        if (!item) return item;
        // PyList_SetItem takes over the reference, hence release().
        PyList_SetItem(list.get(), i++, item.release());
      }
      return list;
    }
    case Json::value_t::object: {
      if (level >= kPyDocMaxDepth) break;
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      for (const auto& [key, member] : value.items()) {
        PyRef item = write_json(member, level + 1);
        if (!item) return item;
        PyRef key_text = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        // If the key text or the insert fails, null is returned with the Python error pending.
        if (!key_text || PyDict_SetItem(dict.get(), key_text.get(), item.get()) < 0) return {};
      }
      return dict;
    }
    case Json::value_t::discarded: return PyRef::borrow(Py_None);
  }
  // Only reached from the two breaks, since every other value type returns inside the switch.
  PyErr_SetString(PyExc_RecursionError, std::string(kRecursionLimit).c_str());
  return {};
}

}  // namespace

// The top-level object is level 1.
std::expected<Json, std::string> object_to_json(PyObject* object) { return read_object(object, 1); }

PyRef json_to_object(const Json& value) { return write_json(value, 1); }

}  // namespace varn::python
