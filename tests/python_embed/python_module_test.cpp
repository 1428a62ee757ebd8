// The binding's module pieces inside a real interpreter: VarnCoreError as
// raise_core_error makes it, the method guard's panic exceptions, the
// argument parser's refusals, and the embedded re-entrancy guard module.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "embedded_python.h"
#include "python/args.h"
#include "python/awaited/async_guard.h"
#include "python/convert/core_error.h"
#include "python/lifetime/method_guard.h"
#include "python/module_exec.h"
#include "support/internal_error.h"

namespace varn::testing {
namespace {

using python::ArgParser;

TEST(PythonModule, CoreErrorsCarryCodeAndMessage) {
  // raise_varn_error leaves a pending Python exception and returns nullptr, so a binding can
  // return its result straight from a C entry point; the test checks that null first and then
  // inspects the pending error.
  EXPECT_EQ(python::raise_varn_error(ErrorCode::E040, "journal_time called outside a flow"), nullptr);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetch moves the pending exception out of the interpreter into these three pointers, and
  // normalizing turns a possibly unbuilt value into a real instance, so its attributes can be read
  // below.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef hold_type = PyRef::steal(type), hold_value = PyRef::steal(value), hold_tb = PyRef::steal(traceback);
  ASSERT_EQ(type, python::varn_core_error_type());
  // The repr joins code and message as "code: message", while the two attributes below keep them
  // apart.
  EXPECT_EQ(py_repr(value), "VarnCoreError('VARN-E040: journal_time called outside a flow')");
  EXPECT_EQ(py_repr(PyRef::steal(PyObject_GetAttrString(value, "code")).get()), "'VARN-E040'");
  EXPECT_EQ(py_repr(PyRef::steal(PyObject_GetAttrString(value, "message")).get()),
            "'journal_time called outside a flow'");
  // Built once: the same type on every use.
  EXPECT_EQ(python::varn_core_error_type(), type);
}

TEST(PythonModule, GuardTurnsInternalErrorsIntoPanicExceptions) {
  // guarded runs the body, turns a thrown C++ exception into a pending Python exception and
  // returns nullptr in its place.
  PyObject* result = python::guarded([]() -> PyObject* { throw InternalError("state lock poisoned"); });
  EXPECT_EQ(result, nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(python::internal_failure_type()));
  // InternalFailure is not an Exception subclass, so an `except Exception` in Python code does not
  // catch it; the async variant checked below is one.
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));  // a BaseException only
  // The text is the exception type's name, a colon and the value's str, as the KeyError case shows
  // with its quoted key.
  EXPECT_EQ(python::take_python_error_text(), "InternalFailure: state lock poisoned");
  EXPECT_TRUE(PyObject_IsSubclass(python::async_internal_failure_type(), PyExc_Exception));
  // A body's own Python error passes untouched.
  result = python::guarded([]() -> PyObject* {
    PyErr_SetString(PyExc_KeyError, "k");
    return nullptr;
  });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(python::take_python_error_text(), "KeyError: 'k'");
}

TEST(PythonModule, GuardTurnsEveryExceptionIntoThePanicException) {
  // Thrown by the library, the standard library or anything else: never an
  // unwinding into the interpreter (or std::terminate on the noexcept guard).
  struct Case {
    void (*raise)();
    const char* text;
  };
  // system_error's what() appends the category's description after the given text, out_of_range
  // keeps its text as is, and a thrown int carries no text.
  const Case cases[] = {
      {[] { throw std::system_error(EAGAIN, std::generic_category(), "thread start"); },
       "InternalFailure: thread start: Resource temporarily unavailable"},
      {[] { throw std::out_of_range("vector index"); }, "InternalFailure: vector index"},
      {[] { throw 42; }, "InternalFailure: unknown exception"},
  };
  for (const Case& c : cases) {
    PyObject* result = python::guarded([&]() -> PyObject* {
      c.raise();
      return Py_None;
    });
    EXPECT_EQ(result, nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(python::internal_failure_type())) << c.text;
    EXPECT_EQ(python::take_python_error_text(), c.text);
  }
  // An exhausted allocator stays the interpreter's MemoryError.
  EXPECT_EQ(python::guarded([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
  PyErr_Clear();
}

TEST(PythonModule, ExecStepListsTheMembersOnce) {
  PyRef module = PyRef::steal(PyModule_New("varn_core_probe"));
  ASSERT_EQ(python::varn_module_exec(module.get()), 0);
  // A second run must not add a second copy of any name to __all__ or make a new error type.
  ASSERT_EQ(python::varn_module_exec(module.get()), 0);  // executed again: same members, same types
  EXPECT_EQ(py_repr(PyRef::steal(PyObject_GetAttrString(module.get(), "__all__")).get()), "['VarnCore', 'VarnCoreError']");
  EXPECT_EQ(PyRef::steal(PyObject_GetAttrString(module.get(), "VarnCoreError")).get(),
            python::varn_core_error_type());
  EXPECT_EQ(python::varn_module_exec(Py_None), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
}

// Parses a call written in Python: `call` is "(args...)" with keywords.
std::string parse_text(const ArgParser& parser, const std::string& call, std::string* values_repr = nullptr) {
  // Appending the call text to `_capture` lets Python itself parse the arguments: "(1, effect=2)"
  // leaves `_call` as ((1,), {'effect': 2}).
  py_exec("def _capture(*a, **k): return a, k\n_call = _capture" + call);
  PyRef call_parts = py_eval("_call");
  PyObject* args = PyTuple_GetItem(call_parts.get(), 0);
  PyObject* kwargs = PyTuple_GetItem(call_parts.get(), 1);
  // Lay the call out as a fast call: positional values, then keyword values
  // with their names in a tuple.
  std::vector<PyObject*> stack;
  for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i) stack.push_back(PyTuple_GetItem(args, i));
  PyRef names = PyRef::steal(PyTuple_New(PyDict_Size(kwargs)));
  Py_ssize_t pos = 0, k = 0;
  PyObject *key = nullptr, *value = nullptr;
  // PyDict_Next yields borrowed keys in insertion order and PyTuple_SetItem steals a reference,
  // hence the INCREF; each value is pushed in its name's order, after all positional values.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Py_INCREF(key);
    PyTuple_SetItem(names.get(), k++, key);
    stack.push_back(value);
  }
  // Zeroed slots keep unfilled optional parameters null, which the repr loop below shows as "-".
  PyObject* values[ArgParser::kMaxParams] = {};
  // The positional count splits the stack into positional and keyword values; with no keywords the
  // names tuple is passed as null.
  const bool ok = parser.parse(stack.data(), PyTuple_Size(args), k > 0 ? names.get() : nullptr, values);
  const std::string text = ok ? "ok" : python::take_python_error_text();
  // The tuple-and-dict form refuses the same calls with the same texts.
  PyObject* tuple_values[ArgParser::kMaxParams] = {};
  const bool tuple_ok = parser.parse_tuple(args, PyDict_Size(kwargs) > 0 ? kwargs : nullptr, tuple_values);
  std::string tuple_text = tuple_ok ? "ok" : python::take_python_error_text();
  // Both parser entry points must accept the same calls and refuse the others with the same text.
  EXPECT_EQ(text, tuple_text) << call;
  if (!ok) return text;
  if (values_repr != nullptr) {
    values_repr->clear();
    // Only the first three slots are printed: "(1, 2)" gives "1 2 - " because idempotency_key was
    // not given.
    for (int i = 0; i < 3; ++i) *values_repr += (values[i] ? py_repr(values[i]) : "-") + " ";
  }
  return "ok";
}

TEST(PythonModule, ArgumentParserRefusesLikeTheInterpreter) {
  // The count 2 makes request and effect required, as the first two refusals show; idempotency_key
  // may be left out.
  static const ArgParser parser("execute", {"request", "effect", "idempotency_key"}, 2);
  std::string values;
  EXPECT_EQ(parse_text(parser, "(1, 2)", &values), "ok");
  EXPECT_EQ(values, "1 2 - ");
  EXPECT_EQ(parse_text(parser, "(1, idempotency_key='k', effect=2)", &values), "ok");
  EXPECT_EQ(values, "1 2 'k' ");
  const std::pair<const char*, const char*> refusals[] = {
      {"()", "TypeError: execute() missing required argument 'request' (pos 1)"},
      {"(1)", "TypeError: execute() missing required argument 'effect' (pos 2)"},
      {"(1, 2, 3, 4)", "TypeError: execute() takes at most 3 positional arguments (4 given)"},
      {"(1, 2, request=3)", "TypeError: execute() got multiple values for argument 'request'"},
      {"(1, 2, bogus=3)", "TypeError: execute() got an unexpected keyword argument 'bogus'"},
  };
  for (const auto& [call, text] : refusals) EXPECT_EQ(parse_text(parser, call), text) << call;
}

TEST(PythonModule, ArgumentConversionsNameTheParameter) {
  static const ArgParser parser("VarnCore", {"paused", "journal_path"}, 0);
  static const ArgParser port_parser("resolve_target", {"method", "host", "scheme", "port", "path"}, 2);
  EXPECT_EQ(python::bool_arg(parser, 0, nullptr, false), false);
  EXPECT_EQ(python::bool_arg(parser, 0, Py_True, false), true);
  PyRef one = py_eval("1");
  // An int is refused even though 1 is truthy; the message names the function and, by the parser
  // index, the parameter.
  EXPECT_FALSE(python::bool_arg(parser, 0, one.get(), false));
  EXPECT_EQ(python::take_python_error_text(), "TypeError: VarnCore() argument 'paused' must be bool, not int");
  EXPECT_FALSE(python::optional_str_arg(parser, 1, one.get()));
  EXPECT_EQ(python::take_python_error_text(),
            "TypeError: VarnCore() argument 'journal_path' must be str or None, not int");
  // Success holds an empty inner optional for None, so the outer result tells failure and the
  // inner tells presence.
  auto none = python::optional_str_arg(parser, 1, Py_None);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::pair<const char*, const char*> ports[] = {
      {"65535", nullptr},
      {"70000", "OverflowError: resolve_target() argument 'port' must be an int from 0 to 65535"},
      {"-1", "OverflowError: resolve_target() argument 'port' must be an int from 0 to 65535"},
      {"2**80", "OverflowError: resolve_target() argument 'port' must be an int from 0 to 65535"},
      {"'80'", "TypeError: resolve_target() argument 'port' must be int, not str"},
  };
  for (const auto& [expression, text] : ports) {
    PyRef value = py_eval(expression);
    // Index 3 selects 'port'; every int outside 0 to 65535, however large, gets the same
    // OverflowError text, while a non-int is a TypeError.
    auto port = python::unsigned_arg(port_parser, 3, value.get(), 65535);
    if (text == nullptr) {
      EXPECT_EQ(port, 65535u);
    } else {
      EXPECT_FALSE(port);
      EXPECT_EQ(python::take_python_error_text(), text);
    }
  }
}

TEST(PythonModule, GuardModuleMarksTheEffectsTaskAndRestoresTheMark) {
  // The module is built once and registered as "_varn_async_guard", so the import below returns
  // the same object.
  PyObject* module = python::build_async_guard_module();
  EXPECT_EQ(python::build_async_guard_module(), module);  // built once
  EXPECT_FALSE(python::async_in_effect());
  PyRef registered = PyRef::steal(PyImport_ImportModule("_varn_async_guard"));
  EXPECT_EQ(registered.get(), module);

  // The script records the mark inside the guarded effect, in the value awaited from an inner
  // task, and in main after the effect's ValueError has left _varn_guarded.
  py_exec(R"(
import asyncio, _varn_async_guard as g

seen = []
async def effect():
    seen.append(g._varn_in_effect())
    inner = asyncio.get_running_loop().create_task(asyncio.sleep(0, g._varn_in_effect()))
    seen.append(await inner)  # tasks started inside see the mark too
    raise ValueError("inside")

async def main():
    try:
        await g._varn_guarded(effect())
    except ValueError:
        pass
    seen.append(g._varn_in_effect())

asyncio.run(main())
)");
  EXPECT_EQ(py_repr(py_eval("seen").get()), "[True, True, False]");
  // Wrapping does not await its argument, so even None gives a wrapper; the error only appears
  // once the wrapper runs.
  PyRef wrapper = python::guard_effect_coroutine(Py_None);
  ASSERT_TRUE(wrapper);  // wrapping never awaits: a bad awaitable fails in the task
  PyObject_SetAttrString(PyImport_AddModule("__main__"), "_w", wrapper.get());
  // Running the wrapper awaits None, and the resulting TypeError reaches this except clause, which
  // keeps its text in `bad`.
  py_exec("try:\n    asyncio.run(_w)\nexcept TypeError as e:\n    bad = str(e)\n");
  EXPECT_EQ(py_repr(py_eval("bad").get()), "\"object NoneType can't be used in 'await' expression\"");
}

}  // namespace
}  // namespace varn::testing
