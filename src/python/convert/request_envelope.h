// The request envelope a call names ({"v", "target", "op", "idempotent",
// "args_hash"}), read from its Python object with the interpreter lock
// held.
#pragma once

#include "python/convert/py_ref.h"

#include <expected>
#include <optional>

#include "records/error_code.h"
#include "records/request.h"

namespace varn::python {

// An exact dict holding only the five keys with values of their expected
// types is read directly; anything else goes through the object reader and
// deserialize_request. VARN-E003 "request envelope not decodable: {}" or
// "request envelope invalid: {}".
std::expected<Request, VarnError> decode_request_envelope(PyObject* request);

// The direct reader alone: nullopt when the object is not such a plain dict
// (the caller then takes the general path, which gives every refusal text).
std::optional<Request> read_plain_request(PyObject* request);

}  // namespace varn::python
