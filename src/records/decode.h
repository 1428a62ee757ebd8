// The decoders of the call records: the request envelope (from a JSON value,
// which the binding reads from the Python request) and the attempt result
// and its failure class (from the PyDoc of the object an effect returned).
// They never throw for bad input: the first failure's text is the error,
// and the caller adds its own prefix and code.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "records/attempt_decode.h"
#include "records/attempt_result.h"
#include "records/error_code.h"
#include "records/py_doc.h"
#include "records/request.h"
#include "support/json.h"

namespace varn {

// A mapping with the keys v, target, op, idempotent and args_hash (others
// ignored; args_hash may be null or missing), or an array of four or five
// elements in that order.
std::expected<Request, std::string> deserialize_request(const Json& value);

// A mapping tagged by "status" ("ok" with payload; "error" with class,
// http_status, retry_after_ms, message, original), or a sequence whose first
// element is the status and the rest the variant's fields by position.
std::expected<AttemptResult, std::string> deserialize_attempt_result(const PyDoc& value);

// One of the five class names, or a one-entry mapping from a class name to
// None.
std::expected<ErrorClass, std::string> deserialize_error_class(const PyDoc& value);

// A PyDoc as a JSON value, as payloads and `original` are read: None is null,
// a non-finite float is null, a dict becomes an object (a later duplicate key
// wins). Bytes, ints beyond 64 bits and non-text keys are refused.
std::expected<Json, std::string> py_doc_to_json(const PyDoc& value);

// How a value found is named inside these decoders' texts: "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "byte array", "sequence", "map". A request's JSON value is named by
// describe_json (support/unexpected_text.h), the same with "null" for the
// JSON null.
std::string describe_py_doc(const PyDoc& value);


}  // namespace varn
