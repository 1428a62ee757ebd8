// The binding's part in the exit gate (support/exit_gate.h): once the
// interpreter has finalised, the gate closes, before the C library runs the
// process's exit handlers. Installed with the first core handle.
#pragma once

namespace varn::python {

// Registers the closing of the exit gate with Py_AtExit, once per process
// (interpreter lock held). Never fails: without a free Py_AtExit slot the
// gate stays open, as it would without the binding.
void install_native_exit_gate() noexcept;

}  // namespace varn::python
