// A synchronous effect called with the interpreter lock held, its result
// read as the attempt's; and the outcome of a call nested in an effect.
#pragma once

#include "python/convert/py_ref.h"

#include <cstdint>

#include "records/attempt_result.h"
#include "records/call_outcome.h"

namespace varn::python {

// Calls a synchronous effect with the attempt number and reads its result:
// an exception is "effect callback raised: {}", a bad result "effect result
// is not a valid attempt result: {}", both of class other; but a
// KeyboardInterrupt or SystemExit stays set and throws Interrupted.
AttemptResult call_effect(PyObject* callable, uint32_t attempt);

// The outcome of a nested call: one attempt, trace id "t-nested".
CallOutcome nested_outcome(AttemptResult attempt);

}  // namespace varn::python
