// An interpreter embedded in a GoogleTest program, for the binding's native
// tests: started once by a global environment (the test thread holds the
// interpreter lock throughout) and never finalised, as the module itself
// never is. Helpers run Python source in __main__.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "python/convert/core_error.h"
#include "python/convert/py_ref.h"

namespace varn::testing {

using python::PyRef;

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};

inline const ::testing::Environment* const kEmbeddedPython =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

inline PyObject* main_namespace() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// Runs statements in __main__; a raised exception fails the test.
inline void py_exec(const std::string& source) {
  PyRef code = PyRef::steal(Py_CompileString(source.c_str(), "<test>", Py_file_input));
  PyRef result = code ? PyRef::steal(PyEval_EvalCode(code.get(), main_namespace(), main_namespace())) : PyRef();
  if (!result) FAIL() << "python raised: " << python::take_python_error_text() << "\nin:\n" << source;
}

// The value of an expression in __main__ (null, with the failure recorded,
// when it raises).
inline PyRef py_eval(const std::string& expression) {
  PyRef code = PyRef::steal(Py_CompileString(expression.c_str(), "<test>", Py_eval_input));
  PyRef result = code ? PyRef::steal(PyEval_EvalCode(code.get(), main_namespace(), main_namespace())) : PyRef();
  if (!result) ADD_FAILURE() << "python raised: " << python::take_python_error_text() << "\nin: " << expression;
  return result;
}

inline std::string py_repr(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  if (!text) return "<repr failed: " + python::take_python_error_text() + ">";
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace varn::testing
