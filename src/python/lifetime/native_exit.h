// The binding's part in the exit gate (support/exit_gate.h): once the
// interpreter has finalised, the gate closes, before the C library runs the
// process's exit handlers. Installed with the first core handle.
//
// Why it stays: the double free it prevents (a PostgreSQL worker ending
// while OpenSSL's exit handler runs) cannot be removed at its cause from
// here. OpenSSL registers that handler at its first initialisation unless
// told not to then (OPENSSL_INIT_NO_ATEXIT), and a Python program has
// initialised it before it can import this module: `import asyncio` (and
// `hashlib`, `ssl`) load the interpreter's OpenSSL modules, which do.
#pragma once

namespace varn::python {

// Registers the closing of the exit gate with Py_AtExit, once per process
// (interpreter lock held). Never fails: without a free Py_AtExit slot the
// gate stays open, as it would without the binding.
void install_native_exit_gate() noexcept;

}  // namespace varn::python
