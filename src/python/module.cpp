// Module initialisation of varn_core. The module is built against the limited
// API; its exec step adds the module's public names and lists them in __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int varn_core_exec(PyObject* module) {
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot varn_core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(varn_core_exec)},
    {0, nullptr},
};

PyModuleDef varn_core_module = {
    PyModuleDef_HEAD_INIT,
    "varn_core",
    "Native core of the varn resilience and durable-execution runtime.",
    0,
    nullptr,
    varn_core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_varn_core(void) {
  return PyModuleDef_Init(&varn_core_module);
}
