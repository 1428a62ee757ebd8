// The extension module varn_core: the exported initialiser hands the
// interpreter the static module definition (two-phase initialisation); the
// execution step adds the public names in order and lists them in __all__.
// The module holds no state and starts nothing at import.
#include "python/module_exec.h"

namespace {

PyModuleDef_Slot varn_core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(varn::python::varn_module_exec)},
    {0, nullptr},
};

PyModuleDef varn_core_module = {
    PyModuleDef_HEAD_INIT,
    "varn_core",
    "The `varn_core` extension module.",
    0,
    nullptr,
    varn_core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_varn_core(void) { return PyModuleDef_Init(&varn_core_module); }
