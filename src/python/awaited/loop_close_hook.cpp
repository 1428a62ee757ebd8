/*
 * Replaces a loop's close with a bound function on a capsule that holds the callback and a weak
 * reference to the loop. The wrapper calls the type's own close on the loop, and it runs the
 * callback only when that close succeeds or the loop is already gone. Installing sets the wrapper
 * as an instance attribute. Removing deletes that attribute, so the class's close is found again.
 */
#include "python/awaited/loop_close_hook.h"

#include <memory>
#include <utility>

#include "python/awaited/asyncio_names.h"
#include "python/convert/py_capsule.h"
#include "python/lifetime/method_guard.h"

namespace varn::python {
namespace {

// Holds the loop weakly: the loop's dict holds the wrapper.
struct CloseHook {
  std::function<void()> on_close;
  PyRef loop;  // a weak reference
};

PyObject* close_loop(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto& hook = capsule_value<CloseHook>(capsule);
    // Py_None here means the loop was already collected: the class's close is skipped but the
    // callback still runs, so waiters are released.
    PyObject* loop = PyWeakref_GetObject(hook.loop.get());  // borrowed
    if (loop == nullptr) return nullptr;
    if (loop != Py_None) {
      const AsyncioNames* names = asyncio_names();
      if (names == nullptr) return nullptr;
      // The close is looked up on the type, not the instance, so the wrapper never finds and calls
      // itself.
      PyRef closed = call_method(reinterpret_cast<PyObject*>(Py_TYPE(loop)), names->close, loop);
      if (!closed) return nullptr;  // a running loop refuses: nothing changes
    }
    hook.on_close();
    Py_RETURN_NONE;
  });
}

PyMethodDef close_loop_def = {"close", close_loop, METH_NOARGS, nullptr};

}  // namespace

bool install_close_hook(PyObject* loop, std::function<void()> on_close) {
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr) return false;
  PyRef weak_loop = PyRef::steal(PyWeakref_NewRef(loop, nullptr));
  // The capsule owns the hook, and the bound function keeps the capsule, so the callback lives as
  // long as the loop's close attribute does.
  PyRef hook = weak_loop ? make_capsule(std::make_unique<CloseHook>(CloseHook{std::move(on_close), std::move(weak_loop)})) : PyRef();
  PyRef close = hook ? bound_function(&close_loop_def, hook.get()) : PyRef();
  return close && PyObject_SetAttr(loop, names->close, close.get()) == 0;
}

void remove_close_hook(PyObject* loop) noexcept {
  const AsyncioNames* names = asyncio_names();
  if (names == nullptr || PyObject_DelAttr(loop, names->close) < 0) PyErr_Clear();
}

}  // namespace varn::python
