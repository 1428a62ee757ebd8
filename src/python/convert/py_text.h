// Python text as the binding uses it: a str's UTF-8, a new str from UTF-8,
// and a type's name as Python's own messages give it. All run with the
// interpreter lock held.
#pragma once

#include "python/convert/py_ref.h"

#include <string>
#include <string_view>

namespace varn::python {

// A str's UTF-8; empty, with the error cleared, when it has none (a lone
// surrogate).
std::string utf8_or_empty(PyObject* text);

// A new str holding `text`; null with the Python error set on failure.
inline PyRef text_object(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// An interned str holding `text` (a new reference, which callers keep for
// the process); null with the Python error set on failure.
PyObject* interned_text(std::string_view text);

// The __name__ ("int") or the __qualname__ of an object's type (tp_name is
// not part of the limited API); `fallback`, with the error cleared, when the
// interpreter cannot give it.
std::string type_name(PyObject* object, std::string_view fallback);
std::string type_qualname(PyObject* object, std::string_view fallback);

}  // namespace varn::python
