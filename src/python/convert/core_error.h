// VarnCoreError, the module's one exception, and the binding's two panic
// exceptions for internal failures. Every VarnCoreError the system raises is
// made by raise_core_error; an internal failure (a broken invariant, a
// poisoned lock) never becomes one.
#pragma once

#include "python/convert/py_ref.h"

#include <string>
#include <string_view>

#include "records/error_code.h"

namespace varn::python {

// The exception type, created on first use and kept for the process (the
// interpreter lock is held). Throws InternalError "Failed to initialize new
// exception type." when the interpreter cannot create it.
PyObject* varn_core_error_type();

// A VarnCoreError ready to be raised: one argument "{code}: {message}" and
// the attributes `code` and `message` (a failure to set either is ignored).
// Null, with the Python error set, when the instance cannot be made.
PyRef raise_core_error(std::string_view code, std::string_view message);

// Raises the VarnCoreError of a core error (or whatever error making it
// gave); always returns null, for `return raise_varn_error(...)`.
PyObject* raise_varn_error(const VarnError& error);
PyObject* raise_varn_error(ErrorCode code, std::string_view message);

// The panic exceptions: varn_core.InternalFailure derives from BaseException
// (raised by methods), varn_core.AsyncInternalFailure from Exception (set on
// awaitables, which asyncio would not deliver a BaseException through).
// Neither is a member of the module. Created on first use.
PyObject* internal_failure_type();
PyObject* async_internal_failure_type();

// Sets the pending Python error to an internal failure carrying `message`.
void raise_internal_failure(std::string_view message);

// The pending Python error as a normalised exception object, its traceback
// attached; the error is cleared. Null when none is pending.
PyRef take_python_exception();

// The text of the pending Python error, which is cleared: the type's
// qualified name, ": " and str() of the exception, or the name followed by
// ": <exception str() failed>". Without a pending error: "unknown error".
std::string take_python_error_text();

// The text of an exception object, by the same rule.
std::string exception_text(PyObject* exception);

}  // namespace varn::python
