// Conversions between Python objects and the core's values: the object
// reader (Python object to JSON value: request envelopes, policy documents),
// the JSON writer (payloads, layer values, the report), the request envelope
// and attempt-result readers, and the outcome dict. All run with the
// interpreter lock held.
//
// Both readers and the writer stop at kPyDocMaxDepth levels of nesting with
// "recursion limit exceeded", so a list that contains itself is an error,
// not a stack overflow. A Python error met while reading (a mapping's own
// methods raising, a str with a lone surrogate) is the failure, as its
// exception text, and is cleared.
#pragma once

#include "python/py_ref.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "records/attempt_result.h"
#include "records/call_outcome.h"
#include "records/error_code.h"
#include "records/py_doc.h"
#include "records/request.h"
#include "support/json.h"

namespace varn::python {

// The object reader. Failure: "JSON number out of range", "invalid type:
// byte array, expected any valid JSON value", "unexpected type: ...",
// "unsupported type {qualified name}", "recursion limit exceeded" or a
// Python exception's text.
std::expected<Json, std::string> object_to_json(PyObject* object);

// The JSON writer: objects become dicts whose keys come in the object's
// (ascending byte) order. Null with a Python error set on failure.
PyRef json_to_object(const Json& value);

// The request envelope: an exact dict holding only the five keys with
// values of their expected types is read directly; anything else goes
// through the object reader and deserialize_request. VARN-E003 "request
// envelope not decodable: {}" or "request envelope invalid: {}".
std::expected<Request, VarnError> decode_request_envelope(PyObject* request);

// The direct reader alone: nullopt when the object is not such a plain dict
// (the caller then takes the general path, which gives every refusal text).
std::optional<Request> read_plain_request(PyObject* request);

// The object an effect returned as a PyDoc, read by the object reader's
// rules except that bytes stay bytes and ints beyond 64 bits are kept.
std::expected<PyDoc, std::string> object_to_py_doc(PyObject* object);

// deserialize_attempt_result on a returned object: read in place when it is
// made of plain built-in values only, else through object_to_py_doc; the
// texts are the same either way.
std::expected<AttemptResult, std::string> decode_attempt_result(PyObject* object);

// Calls a synchronous effect with the attempt number and reads its result:
// an exception is "effect callback raised: {}", a bad result "effect result
// is not a valid attempt result: {}", both of class other; but a
// KeyboardInterrupt or SystemExit stays set and throws Interrupted.
AttemptResult call_effect(PyObject* callable, uint32_t attempt);

// The outcome of a nested call: one attempt, trace id "t-nested".
CallOutcome nested_outcome(AttemptResult attempt);

// The outcome dict. VARN-E040 "outcome not encodable: {}" on failure.
std::expected<PyRef, VarnError> outcome_to_py(const CallOutcome& outcome);
// The outcome dict of a flow step: the same keys, then "replayed" (true when
// the flow substituted the outcome from its journal).
std::expected<PyRef, VarnError> step_outcome_to_py(const CallOutcome& outcome, bool replayed);

}  // namespace varn::python
