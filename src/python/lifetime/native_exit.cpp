#include "python/lifetime/native_exit.h"

#include "python/convert/py_ref.h"
#include "support/exit_gate.h"

namespace varn::python {
namespace {

// Runs at the end of interpreter finalisation, with nothing of Python left
// to use: it waits only for native teardown already under way on other
// threads (a journal's workers being joined), which never needs Python.
void close_gate_at_exit() { close_exit_gate(); }

}  // namespace

void install_native_exit_gate() noexcept {
  static bool installed = false;
  if (installed) return;
  installed = Py_AtExit(&close_gate_at_exit) == 0;
}

}  // namespace varn::python
