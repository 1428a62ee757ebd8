/*
 * Turns str objects into UTF-8 and fetches type names for messages. Only interned_text leaves its
 * Python error set; the others clear it and fall back to empty or a given text.
 */
#include "python/convert/py_text.h"

namespace varn::python {

std::string utf8_or_empty(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* interned_text(std::string_view text) {
  PyObject* object = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (object != nullptr) PyUnicode_InternInPlace(&object);
  return object;
}

namespace {

// A null name means PyType_GetName or PyType_GetQualName raised: the error is cleared and the
// fallback used. A name without UTF-8 gives an empty text.
std::string name_or(PyRef name, std::string_view fallback) {
  if (!name) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return utf8_or_empty(name.get());
}

}  // namespace

std::string type_name(PyObject* object, std::string_view fallback) {
  return name_or(PyRef::steal(PyType_GetName(Py_TYPE(object))), fallback);
}

std::string type_qualname(PyObject* object, std::string_view fallback) {
  return name_or(PyRef::steal(PyType_GetQualName(Py_TYPE(object))), fallback);
}

}  // namespace varn::python
