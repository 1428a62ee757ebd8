/*
 * Looks up, on the first call that succeeds, the asyncio, contextvars and types pieces and the
 * interned method names the awaited path uses, plus the guard variable's setter, and keeps them in
 * one table for the process. Every later call returns that same table pointer. A constant list of
 * member pointers, each tagged with where its value comes from, drives a single loop that fills
 * the table. It also renders the text of a fresh CancelledError.
 */
#include "python/awaited/asyncio_names.h"

#include <iterator>
#include <memory>
#include <string>

#include "python/awaited/async_guard.h"
#include "python/convert/core_error.h"

namespace varn::python {

const AsyncioNames* asyncio_names() {
  // Set only once every piece is found. No lock guards it: callers hold the interpreter lock.
  static AsyncioNames* ready = nullptr;
  if (ready != nullptr) return ready;
  // Where each piece comes from: an attribute of a module, or a method name
  // interned here.
  enum class From { asyncio, contextvars, types, tasks, name };
  struct Piece {
    // A pointer to member lets one loop write any field of the table.
    PyObject* AsyncioNames::*member;
    From from;
    const char* text;
  };
  static constexpr Piece kPieces[] = {
      {&AsyncioNames::get_running_loop, From::asyncio, "get_running_loop"},
      {&AsyncioNames::ensure_future, From::asyncio, "ensure_future"},
      {&AsyncioNames::cancelled_error, From::asyncio, "CancelledError"},
      {&AsyncioNames::copy_context, From::contextvars, "copy_context"},
      {&AsyncioNames::coroutine_type, From::types, "CoroutineType"},
      {&AsyncioNames::current_task, From::tasks, "current_task"},
      {&AsyncioNames::create_future, From::name, "create_future"},
      {&AsyncioNames::create_task, From::name, "create_task"},
      {&AsyncioNames::add_done_callback, From::name, "add_done_callback"},
      {&AsyncioNames::run, From::name, "run"},
      {&AsyncioNames::copy, From::name, "copy"},
      {&AsyncioNames::result, From::name, "result"},
      {&AsyncioNames::done, From::name, "done"},
      {&AsyncioNames::set_result, From::name, "set_result"},
      {&AsyncioNames::set_exception, From::name, "set_exception"},
      {&AsyncioNames::cancelled, From::name, "cancelled"},
      {&AsyncioNames::cancel, From::name, "cancel"},
      {&AsyncioNames::close, From::name, "close"},
      {&AsyncioNames::ready, From::name, "_ready"},
      {&AsyncioNames::pop, From::name, "pop"},
      {&AsyncioNames::append, From::name, "append"},
      {&AsyncioNames::callback, From::name, "_callback"},
      {&AsyncioNames::args, From::name, "_args"},
      {&AsyncioNames::context, From::name, "_context"},
      {&AsyncioNames::self, From::name, "__self__"},
      {&AsyncioNames::get_task_factory, From::name, "get_task_factory"},
      {&AsyncioNames::call_soon, From::name, "call_soon"},
      {&AsyncioNames::call_exception_handler, From::name, "call_exception_handler"},
  };
  PyRef modules[4];
  const char* module_names[] = {"asyncio", "contextvars", "types", "asyncio.tasks"};
  for (std::size_t i = 0; i < std::size(modules); ++i) {
    // On a failed import the Python error stays set, and the modules imported so far are released
    // by their PyRef.
    if (!(modules[i] = PyRef::steal(PyImport_ImportModule(module_names[i])))) return nullptr;
  }
  auto names = std::make_unique<AsyncioNames>();
  // On a failure the pieces found so far stay referenced; a later call tries
  // again, with the Python error of this one set.
  for (const Piece& piece : kPieces) {
    PyObject* value = nullptr;
    if (piece.from == From::name) {
      value = PyUnicode_InternFromString(piece.text);
    } else {
      value = PyObject_GetAttrString(modules[static_cast<std::size_t>(piece.from)].get(), piece.text);
    }
    if (value == nullptr) return nullptr;
    // The new reference is stored raw and never released, so it lives with the table.
    names.get()->*piece.member = value;
  }
  // The table takes over the setter's reference.
  names->mark_in_effect = in_effect_setter().release();
  if (names->mark_in_effect == nullptr) return nullptr;
  ready = names.release();
  return ready;
}

std::string cancelled_text(const char* reason) {
  const AsyncioNames* names = asyncio_names();
  // On a failed lookup the text is that of the lookup's own error.
  if (names == nullptr) return take_python_error_text();
  PyRef text = PyRef::steal(PyUnicode_FromString(reason));
  PyRef error = text ? call_one(names->cancelled_error, text.get()) : PyRef();
  if (!error) return take_python_error_text();
  return exception_text(error.get());
}

}  // namespace varn::python
