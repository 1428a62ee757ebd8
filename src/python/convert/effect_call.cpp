#include "python/convert/effect_call.h"

#include <string>
#include <utility>

#include "python/convert/attempt_result_reader.h"
#include "python/convert/core_error.h"
#include "support/blocking.h"

namespace varn::python {

namespace {

// The effect's Python code may end the thread (CPython's pthread_exit at the
// program's end, when it takes the interpreter lock back after I/O): its
// unwinding meets this noexcept frame first, so no destructor of ours runs
// without the lock, and the exit guard parks the thread (program_end.h).
PyObject* call_effect_callable(PyObject* callable, PyObject* number) noexcept {
  return PyObject_CallFunctionObjArgs(callable, number, nullptr);
}

}  // namespace

AttemptResult call_effect(PyObject* callable, uint32_t attempt) {
  PyRef number = PyRef::steal(PyLong_FromUnsignedLong(attempt));
  PyRef returned = number ? PyRef::steal(call_effect_callable(callable, number.get())) : PyRef();
  if (!returned) {
    // The program is being stopped: the call ends, as a cancelled one does,
    // and the exception propagates.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      throw Interrupted();
    }
    AttemptError error;
    error.message = "effect callback raised: " + take_python_error_text();
    return error;
  }
  auto result = decode_attempt_result(returned.get());
  if (!result) {
    AttemptError error;
    error.message = "effect result is not a valid attempt result: " + result.error();
    return error;
  }
  return std::move(*result);
}

CallOutcome nested_outcome(AttemptResult attempt) {
  CallOutcome outcome = CallOutcome::fresh("t-nested");
  outcome.attempts = 1;
  if (auto* ok = std::get_if<AttemptOk>(&attempt)) {
    outcome.result = std::string(kResultOk);
    outcome.payload = std::move(ok->payload);
    return outcome;
  }
  auto& failed = std::get<AttemptError>(attempt);
  outcome.error = CallError{ErrorCode::E015, failed.error_class, failed.http_status, std::move(failed.message),
                            std::move(failed.original)};
  return outcome;
}

}  // namespace varn::python
