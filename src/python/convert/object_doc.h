// A Python object to a PyDoc: what an effect returned, when it is made of
// other than plain built-in values, read before the attempt-result decoder
// sees it. The interpreter lock is held.
#pragma once

#include "python/convert/py_ref.h"

#include <expected>
#include <string>

#include "records/py_doc.h"

namespace varn::python {

// Read by the object reader's rules (object_json.h), except that bytes stay
// bytes, ints beyond 64 bits are kept (as their decimal text), sets are
// lists, and a key other than a str is kept as its type's name for the
// decoder to refuse. Failure: "unexpected type: 'bytearray' object is not a
// JSON value", "unsupported type {qualified name}", "recursion limit
// exceeded" or a Python exception's text, cleared.
std::expected<PyDoc, std::string> object_to_py_doc(PyObject* object);

}  // namespace varn::python
