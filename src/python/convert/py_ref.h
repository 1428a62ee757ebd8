// PyRef: an owned reference to a Python object. It must be released with the
// interpreter lock held; code that may drop one on a thread without the lock
// hands it to the binding's release queue instead.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace varn::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Calls `callable` with one positional argument (PyObject_CallOneArg is not
// part of the 3.11 limited API). Noexcept, as every call into Python code
// is (python/program_end.h).
inline PyRef call_one(PyObject* callable, PyObject* arg) noexcept {
  return PyRef::steal(PyObject_CallFunctionObjArgs(callable, arg, nullptr));
}

}  // namespace varn::python
