/*
 * Creates the binding's three exception types lazily and keeps each in a function static. It also
 * builds, raises and reads Python exceptions. raise_core_error builds a VarnCoreError instance
 * carrying code and message attributes, and raise_varn_error sets that instance as the pending
 * error. take_python_exception and take_python_error_text fetch and clear the pending error and
 * render it as "qualname: str()". Every function here works on interpreter state and expects the
 * lock to be held.
 */
#include "python/convert/core_error.h"

#include <fmt/format.h>

#include "python/convert/py_text.h"
#include "support/internal_error.h"

namespace varn::python {
namespace {

constexpr const char* kVarnCoreErrorDoc =
    "Varn core error. Carries the stable `code` (\"VARN-E0NN\") and `message` as attributes "
    "\xe2\x80\x94 the Python mirror of the core's VarnError.";

// The dotted name sets the type's module and name. No class dict is given. A failure clears the
// Python error and becomes a C++ InternalError.
PyObject* new_exception_type(const char* name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    throw InternalError("Failed to initialize new exception type.");
  }
  return type;
}

}  // namespace

// The types are made once, with the interpreter lock held, and live for the
// process: a module executed again reuses them.
PyObject* varn_core_error_type() {
  // Stays null if creation throws, so the next call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) type = new_exception_type("varn_core.VarnCoreError", kVarnCoreErrorDoc, PyExc_Exception);
  return type;
}

PyObject* internal_failure_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = new_exception_type("varn_core.InternalFailure",
                              "An internal failure of the native core (a broken invariant).",
                              PyExc_BaseException);
  }
  return type;
}

PyObject* async_internal_failure_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = new_exception_type("varn_core.AsyncInternalFailure",
                              "An internal failure of the native core inside an awaited call.",
                              PyExc_Exception);
  }
  return type;
}

// Only builds the instance; nothing is raised here. Example: code "C" and message "m" give the
// single argument "C: m". If the text or the instance cannot be made, null is returned with the
// Python error still pending. A failed attribute set is cleared, and the instance is returned
// without that attribute.
PyRef raise_core_error(std::string_view code, std::string_view message) {
  PyRef text = text_object(fmt::format("{}: {}", code, message));
  if (!text) return {};
  PyRef instance = call_one(varn_core_error_type(), text.get());
  if (!instance) return {};
  PyRef code_text = text_object(code);
  if (!code_text || PyObject_SetAttrString(instance.get(), "code", code_text.get()) < 0) PyErr_Clear();
  PyRef message_text = text_object(message);
  if (!message_text || PyObject_SetAttrString(instance.get(), "message", message_text.get()) < 0) {
    PyErr_Clear();
  }
  return instance;
}

PyObject* raise_varn_error(ErrorCode code, std::string_view message) {
  PyRef instance = raise_core_error(error_code_text(code), message);
  // The instance is used both as the type's value and as the raised object. When it could not be
  // made, the error from that attempt stays pending instead.
  if (instance) PyErr_SetObject(varn_core_error_type(), instance.get());
  return nullptr;
}

PyObject* raise_varn_error(const VarnError& error) { return raise_varn_error(error.code, error.message); }

void raise_internal_failure(std::string_view message) {
  PyObject* type = internal_failure_type();
  PyRef text = text_object(message);
  // If the text cannot be made, this function sets nothing itself.
  if (text) PyErr_SetObject(type, text.get());
}

// str() failing and its UTF-8 conversion failing both give the same placeholder, after clearing
// the error.
std::string exception_text(PyObject* exception) {
  std::string name = type_qualname(exception, "unknown");
  PyRef str = PyRef::steal(PyObject_Str(exception));
  if (!str) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return fmt::format("{}: {}", name, std::string_view(data, static_cast<std::size_t>(size)));
}

PyRef take_python_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetch may give an unnormalised value. Normalising turns it into an exception instance, and the
  // traceback is attached to that instance. The type and traceback references are then dropped,
  // and the value's reference passes to the PyRef.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

std::string take_python_error_text() {
  PyRef exception = take_python_exception();
  if (!exception) {
    PyErr_Clear();
    return "unknown error";
  }
  return exception_text(exception.get());
}

}  // namespace varn::python
