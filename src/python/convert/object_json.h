// A Python object to a JSON value and back: the object reader (request
// envelopes, policy documents) and the JSON writer (payloads, layer values,
// the report). Both run with the interpreter lock held and stop at
// kPyDocMaxDepth levels of nesting with "recursion limit exceeded", so a
// list that contains itself is an error, not a stack overflow.
#pragma once

#include "python/convert/py_ref.h"

#include <expected>
#include <string>

#include "support/json.h"

namespace varn::python {

// The object reader: None, bool, int within 64 bits, float (not finite:
// null), str, list, tuple, set, dict and any collections.abc Sequence or
// Mapping; a mapping's keys must be str. Failure: "JSON number out of
// range", "invalid type: byte array, expected any valid JSON value",
// "unexpected type: ...", "unsupported type {qualified name}", "recursion
// limit exceeded" or a Python exception's text (a mapping's own methods
// raising, a str with a lone surrogate), the exception cleared.
std::expected<Json, std::string> object_to_json(PyObject* object);

// The JSON writer: objects become dicts whose keys come in the object's
// (ascending byte) order. Null with a Python error set on failure.
PyRef json_to_object(const Json& value);

}  // namespace varn::python
