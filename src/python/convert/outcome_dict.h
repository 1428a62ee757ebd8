// The outcome dict a call returns to Python, built from a CallOutcome with
// the interpreter lock held.
#pragma once

#include "python/convert/py_ref.h"

#include <expected>

#include "records/call_outcome.h"
#include "records/error_code.h"

namespace varn::python {

// The outcome dict. VARN-E040 "outcome not encodable: {}" on failure.
std::expected<PyRef, VarnError> outcome_to_py(const CallOutcome& outcome);
// The outcome dict of a flow step: the same keys, then "replayed" (true when
// the flow substituted the outcome from its journal).
std::expected<PyRef, VarnError> step_outcome_to_py(const CallOutcome& outcome, bool replayed);

}  // namespace varn::python
