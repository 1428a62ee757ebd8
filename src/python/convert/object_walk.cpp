/*
 * Implements the helpers the readers share. collections.abc.Sequence and Mapping are imported on
 * first use and kept in a function-local static. A str is read as UTF-8, an object is tested
 * against the two abstract classes, an int is fitted into signed or unsigned 64 bits, and the
 * unsupported-type text is built. Each failing Python call becomes its error text through
 * take_python_error_text, which clears the error.
 */
#include "python/convert/object_walk.h"

#include <fmt/format.h>

#include "python/convert/py_text.h"

namespace varn::python::object_walk {
namespace {

// collections.abc.Sequence and Mapping, imported once and kept.
struct AbcClasses {
  PyObject* sequence = nullptr;
  PyObject* mapping = nullptr;
};

// The classes are fetched only while mapping is still null. A failed import or attribute lookup
// stores nothing, so a later call tries again. release() hands the two references to the static,
// which keeps them for the process.
std::expected<const AbcClasses*, std::string> abc_classes() {
  static AbcClasses classes;
  if (classes.mapping != nullptr) return &classes;
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return Failure(take_python_error_text());
  PyRef sequence = PyRef::steal(PyObject_GetAttrString(module.get(), "Sequence"));
  PyRef mapping = PyRef::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  if (!sequence || !mapping) return Failure(take_python_error_text());
  if (classes.mapping == nullptr) {
    classes.sequence = sequence.release();
    classes.mapping = mapping.release();
  }
  return &classes;
}

}  // namespace

std::expected<std::string_view, std::string> text_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return Failure(take_python_error_text());
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::expected<AbstractKind, std::string> abstract_kind(PyObject* object) {
  auto abc = abc_classes();
  if (!abc) return Failure(std::move(abc.error()));
  for (auto [cls, kind] : {std::pair{(*abc)->sequence, AbstractKind::sequence},
                           std::pair{(*abc)->mapping, AbstractKind::mapping}}) {
    const int result = PyObject_IsInstance(object, cls);
    if (result < 0) return Failure(take_python_error_text());
    if (result == 1) return kind;
  }
  return AbstractKind::other;
}

// Out of range, PyLong_AsLongLongAndOverflow sets overflow to 1 or -1 and raises nothing. A
// positive overflow is tried again as unsigned: 2**63 fits as 9223372036854775808. 2**64 or
// -2**63-1 gives nullopt with no error left set. -1 is both a value and the error return, so
// PyErr_Occurred tells them apart.
std::expected<std::optional<IntValue>, std::string> int_value(PyObject* object) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow == 0) {
    if (value == -1 && PyErr_Occurred()) return Failure(take_python_error_text());
    return std::optional<IntValue>(IntValue{true, value, 0});
  }
  if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(object);
    if (!PyErr_Occurred()) return std::optional<IntValue>(IntValue{false, 0, big});
    PyErr_Clear();
  }
  return std::optional<IntValue>();
}

std::string unsupported_type(PyObject* object) {
  return fmt::format("unsupported type {}", type_qualname(object, "unknown"));
}

}  // namespace varn::python::object_walk
