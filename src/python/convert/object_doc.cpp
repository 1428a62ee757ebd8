/*
 * Converts any Python object into a PyDoc tree. build_doc dispatches on type, and containers go to
 * build_doc_items or build_doc_entries, which iterate through the object_walk helpers and recurse.
 * The first failure text stops the walk and is passed up unchanged. Depth starts at 1 at the top,
 * and a container reached at kPyDocMaxDepth is refused with the recursion-limit text.
 */
#include "python/convert/object_doc.h"

#include "python/convert/object_walk.h"
#include "python/convert/py_text.h"
#include "records/attempt_decode.h"

namespace varn::python {
namespace {

using namespace object_walk;

// Declared ahead because the container builders and build_doc call each other.
std::expected<PyDoc, std::string> build_doc(PyObject* object, std::size_t level);

std::expected<PyDoc, std::string> build_doc_items(PyObject* object, std::size_t level) {
  // The limit is checked before any item is read, so a container at the limit fails even when
  // empty.
  if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
  PyList list;
  auto failure = for_each_iterated(object, [&](PyObject* item) -> std::optional<std::string> {
    auto element = build_doc(item, level + 1);
    if (!element) return std::move(element.error());
    list.items.push_back(std::move(*element));
    return std::nullopt;
  });
  if (failure) return Failure(std::move(*failure));
  return PyDoc(std::move(list));
}

std::optional<std::string> build_entry(PyDict& dict, PyObject* key, PyObject* value, std::size_t level) {
  // A non-str key keeps only its type name, but its value is still converted.
  PyDictKey doc_key = PyNonTextKey{};
  if (PyUnicode_Check(key)) {
    auto text = text_of(key);
    if (!text) return std::move(text.error());
    doc_key = std::string(*text);
  } else {
    doc_key = PyNonTextKey{type_name(key, "unknown")};
  }
  auto item = build_doc(value, level + 1);
  if (!item) return std::move(item.error());
  dict.entries.emplace_back(std::move(doc_key), std::move(*item));
  return std::nullopt;
}

std::expected<PyDoc, std::string> build_doc_entries(PyObject* object, std::size_t level) {
  if (level >= kPyDocMaxDepth) return Failure(std::string(kRecursionLimit));
  PyDict dict;
  auto failure = for_each_entry(
      object, [&](PyObject* key, PyObject* value) { return build_entry(dict, key, value, level); });
  if (failure) return Failure(std::move(*failure));
  return PyDoc(std::move(dict));
}

std::expected<PyDoc, std::string> build_doc(PyObject* object, std::size_t level) {
  if (object == Py_None) return PyDoc(PyNone{});
  // Checked before PyLong_Check because bool is an int subclass.
  if (PyBool_Check(object)) return PyDoc(object == Py_True);
  if (PyLong_Check(object)) {
    auto value = int_value(object);
    if (!value) return Failure(std::move(value.error()));
    // int_value reports an error, or gives no value when the int is outside 64 bits. Example:
    // 2**70 gives no value and is kept as the decimal text "1180591620717411303424".
    if (*value) {
      if ((*value)->is_signed) return PyDoc((*value)->signed_value);
      return PyDoc((*value)->unsigned_value);
    }
    PyRef decimal = PyRef::steal(PyObject_Str(object));
    if (!decimal) return Failure(take_python_error_text());
    return PyDoc(PyBigInt{utf8_or_empty(decimal.get())});
  }
  // Sets are kept as lists, in iteration order.
  if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) {
    return build_doc_items(object, level);
  }
  if (PyDict_Check(object)) return build_doc_entries(object, level);
  if (PyUnicode_Check(object)) {
    auto text = text_of(object);
    if (!text) return Failure(std::move(text.error()));
    return PyDoc(std::string(*text));
  }
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return Failure(take_python_error_text());
    return PyDoc(PyBytes{std::string(data, static_cast<std::size_t>(size))});
  }
  if (PyByteArray_Check(object)) return Failure(bytearray_text());
  if (PyFloat_Check(object)) {
    const double v = PyFloat_AsDouble(object);
    // -1.0 is also a real value, so only a pending error marks a failure.
    if (v == -1.0 && PyErr_Occurred()) return Failure(take_python_error_text());
    return PyDoc(v);
  }
  // Anything that is not a built-in type is classed through abstract_kind as a sequence, a mapping
  // or unsupported.
  auto kind = abstract_kind(object);
  if (!kind) return Failure(std::move(kind.error()));
  if (*kind == AbstractKind::sequence) return build_doc_items(object, level);
  if (*kind == AbstractKind::mapping) return build_doc_entries(object, level);
  return Failure(unsupported_type(object));
}

}  // namespace

// The top-level object is level 1.
std::expected<PyDoc, std::string> object_to_py_doc(PyObject* object) { return build_doc(object, 1); }

}  // namespace varn::python
