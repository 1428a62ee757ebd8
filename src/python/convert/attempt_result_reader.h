// The object an effect returned, read as an attempt result. The interpreter
// lock is held.
#pragma once

#include "python/convert/py_ref.h"

#include <expected>
#include <string>

#include "records/attempt_result.h"

namespace varn::python {

// deserialize_attempt_result on a returned object: the common
// {"status": "ok", "payload": plain value} taken at once; else read in place
// by the live reader when it is made of plain built-in values only; else
// through object_to_py_doc. The texts are the same every way.
std::expected<AttemptResult, std::string> decode_attempt_result(PyObject* object);

}  // namespace varn::python
