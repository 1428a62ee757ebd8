#include "python/awaited/async_guard.h"

#include "support/internal_error.h"

namespace varn::python {
namespace {

constexpr const char* kGuardSource =
    "import contextvars\n"
    "\n"
    "_varn_ctxvar = contextvars.ContextVar(\"_varn_in_effect\", default=False)\n"
    "\n"
    "\n"
    "async def _varn_guarded(coro):\n"
    "    token = _varn_ctxvar.set(True)\n"
    "    try:\n"
    "        return await coro\n"
    "    finally:\n"
    "        _varn_ctxvar.reset(token)\n"
    "\n"
    "\n"
    "def _varn_in_effect():\n"
    "    return _varn_ctxvar.get()\n";

constexpr const char* kModuleName = "_varn_async_guard";

PyObject* guard_module = nullptr;
PyObject* guarded_function = nullptr;
PyObject* in_effect_function = nullptr;

// Running the module's code imports contextvars, which may give up the
// interpreter lock; a thread that takes it back once the program's end began
// is ended by CPython, and its unwinding meets this noexcept frame first, so
// no destructor of ours runs without the lock and the exit guard parks the
// thread (lifetime/program_end.h).
PyObject* exec_guard_module(PyObject* code) noexcept {
  return PyImport_ExecCodeModuleEx(kModuleName, code, "_varn_async_guard.py");
}

[[noreturn]] void build_failed() {
  PyErr_Clear();
  throw InternalError("embedding the reentrancy-guard module failed");
}

}  // namespace

PyObject* build_async_guard_module() {
  if (guard_module != nullptr) return guard_module;
  PyRef code = PyRef::steal(Py_CompileString(kGuardSource, "_varn_async_guard.py", Py_file_input));
  if (!code) build_failed();
  // Running the module's code may let another thread in (its import of
  // contextvars); the first module stored wins, and the table of modules is
  // pointed back at it, so every caller sees one context variable.
  PyRef module = PyRef::steal(exec_guard_module(code.get()));
  if (!module) build_failed();
  if (guard_module != nullptr) {
    if (PyDict_SetItemString(PyImport_GetModuleDict(), kModuleName, guard_module) < 0) build_failed();
    return guard_module;
  }
  PyRef guarded = PyRef::steal(PyObject_GetAttrString(module.get(), "_varn_guarded"));
  PyRef in_effect = PyRef::steal(PyObject_GetAttrString(module.get(), "_varn_in_effect"));
  if (!guarded || !in_effect) build_failed();
  guarded_function = guarded.release();
  in_effect_function = in_effect.release();
  guard_module = module.release();
  return guard_module;
}

bool async_in_effect() {
  build_async_guard_module();
  PyRef result = PyRef::steal(PyObject_CallNoArgs(in_effect_function));
  if (!result) {
    PyErr_Clear();
    return false;
  }
  return result.get() == Py_True;
}

PyRef in_effect_setter() {
  try {
    build_async_guard_module();
  } catch (const InternalError& failure) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
    return PyRef();
  }
  PyRef variable = PyRef::steal(PyObject_GetAttrString(guard_module, "_varn_ctxvar"));
  return variable ? PyRef::steal(PyObject_GetAttrString(variable.get(), "set")) : PyRef();
}

PyRef guard_effect_coroutine(PyObject* awaitable) {
  build_async_guard_module();
  return call_one(guarded_function, awaitable);
}

}  // namespace varn::python
