// Native values handed to Python callbacks: a capsule owns a T and deletes
// it when Python drops the capsule (under the interpreter lock), and a
// function object calls a native callback with the capsule as `self`.
#pragma once

#include "python/convert/py_ref.h"

#include <memory>

namespace varn::python {

template <typename T>
constexpr const char* kCapsuleName = "varn_core.native";

template <typename T>
PyRef make_capsule(std::unique_ptr<T> value) {
  PyRef capsule = PyRef::steal(PyCapsule_New(value.get(), kCapsuleName<T>, [](PyObject* object) {
    delete static_cast<T*>(PyCapsule_GetPointer(object, kCapsuleName<T>));
  }));
  if (capsule) value.release();
  return capsule;
}

template <typename T>
T& capsule_value(PyObject* capsule) {
  return *static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
}

// A function object calling `def` with `capsule` as its first argument.
inline PyRef bound_function(PyMethodDef* def, PyObject* capsule) {
  return PyRef::steal(PyCFunction_New(def, capsule));
}

}  // namespace varn::python
