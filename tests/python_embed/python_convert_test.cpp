// The binding's conversions inside a real interpreter: the object reader,
// the JSON writer, the request envelope (both readers), the attempt-result
// reader on live objects against the PyDoc path, and the outcome dict.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "python/convert/convert.h"
#include "records/decode.h"
#include "support/blocking.h"

namespace varn::testing {
namespace {

using python::decode_attempt_result;
using python::decode_request_envelope;
using python::json_to_object;
using python::object_to_json;
using python::object_to_py_doc;
using python::outcome_to_py;
using python::read_plain_request;

// The fixture defines its Python helpers once per suite in __main__, and every case names them
// inside its expression strings. Seq and Map implement the sequence and mapping protocols without
// being list or dict. RaisingMap fails as soon as it is iterated. Thing is a type no reader
// accepts. nested(depth) wraps 0 in depth single-element lists. loop is a list that contains
// itself, so walking it ends only at the depth limit.
class PythonConvert : public ::testing::Test {
 protected:
  // This runs once before the suite's first test. Because __main__ persists in the embedded
  // interpreter, later tests such as the effect test can add their own definitions beside these.
  static void SetUpTestSuite() {
    py_exec(R"(
import collections.abc

class Seq(collections.abc.Sequence):
    def __init__(self, *items): self.items = items
    def __len__(self): return len(self.items)
    def __getitem__(self, i): return self.items[i]

class Map(collections.abc.Mapping):
    def __init__(self, **entries): self.entries = entries
    def __len__(self): return len(self.entries)
    def __iter__(self): return iter(self.entries)
    def __getitem__(self, k): return self.entries[k]

class RaisingMap(Map):
    def __iter__(self): raise RuntimeError("boom")

class Thing: pass

def nested(depth):
    value = 0
    for _ in range(depth): value = [value]
    return value

loop = []
loop.append(loop)
)");
  }
};

// Exactly one of json and error is meant to be set. The loop branches on json alone.
struct ReadCase {
  const char* expression;
  const char* json;   // compact dump when the reading succeeds
  const char* error;  // else the failure text
};

// Each expression is read by object_to_json and compared either with a compact dump or with an
// exact failure text. Integers fit if they lie in -2^63 .. 2^64-1. Non-finite floats read as null.
// Sets read as arrays. Mapping keys must be str, at any depth.
TEST_F(PythonConvert, ObjectReaderFollowsTheReadingRules) {
  const ReadCase cases[] = {
      {"None", "null", nullptr},
      {"True", "true", nullptr},
      {"[1, -1, 1.5, 'x']", "[1,-1,1.5,\"x\"]", nullptr},
      {"2**64 - 1", "18446744073709551615", nullptr},
      {"-2**63", "-9223372036854775808", nullptr},
      {"2**64", nullptr, "JSON number out of range"},
      {"-2**63 - 1", nullptr, "JSON number out of range"},
      {"(1, ('a', None))", "[1,[\"a\",null]]", nullptr},
      {"{'z': 1, 'a': [True]}", "{\"a\":[true],\"z\":1}", nullptr},
      {"{1: 2}", nullptr, "unexpected type: 'int' object is not a str"},
      {"{'k': {(1, 2): 0}}", nullptr, "unexpected type: 'tuple' object is not a str"},
      {"b'x'", nullptr, "invalid type: byte array, expected any valid JSON value"},
      {"bytearray(b'x')", nullptr, "unexpected type: 'bytearray' object is not a JSON value"},
      {"[float('nan'), float('inf'), -float('inf')]", "[null,null,null]", nullptr},
      {"{3}", "[3]", nullptr},
      {"frozenset()", "[]", nullptr},
      {"Seq(1, Seq(2))", "[1,[2]]", nullptr},
      {"Map(b=1, a=Map(c=None))", "{\"a\":{\"c\":null},\"b\":1}", nullptr},
      {"RaisingMap(a=1)", nullptr, "RuntimeError: boom"},
      {"[Thing()]", nullptr, "unsupported type Thing"},
      {"'\\ud800'", nullptr,
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
      {"{'\\udc80': 1}", nullptr,
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"},
      {"loop", nullptr, "recursion limit exceeded"},
      {"nested(1024)", nullptr, "recursion limit exceeded"},
  };
  // Besides the result, each case checks that no Python exception is left pending. Even when a
  // Python call inside the reader raised (RaisingMap, surrogates), the failure must come back only
  // through the returned error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef object = py_eval(c.expression);
    // py_eval returns null after recording a failure. An ASSERT inside this loop leaves the whole
    // test, so no null object reaches the reader.
    ASSERT_TRUE(object);
    auto json = object_to_json(object.get());
    EXPECT_FALSE(PyErr_Occurred());
    if (c.json != nullptr) {
      ASSERT_TRUE(json.has_value()) << json.error();
      EXPECT_EQ(json->dump(), c.json);
    } else {
      // The streamed message is evaluated only when the assertion fails, that is when json does
      // hold a value, so dereferencing it there is valid.
      ASSERT_FALSE(json.has_value()) << json->dump();
      EXPECT_EQ(json.error(), c.error);
    }
  }
  // The deepest nesting the limit allows still reads.
  PyRef deep = py_eval("nested(1023)");
  // With nested(1024) failing in the table, this pins the limit to the exact boundary: one level
  // less still converts.
  EXPECT_TRUE(object_to_json(deep.get()).has_value());
}

// json_to_object is checked by its repr, by a round trip through the reader, and by its depth
// limit.
TEST_F(PythonConvert, WriterGivesDictsInKeyOrderAndStopsAtTheDepthLimit) {
  // The source lists "z" before "a" and "y" before "b". 18446744073709551615 is the largest
  // unsigned 64-bit value, which must come out as a Python int unchanged.
  const Json value = Json::parse(R"({"z": [1, -2, 2.5, null, true], "a": {"y": "t", "b": 18446744073709551615}})");
  PyRef object = json_to_object(value);
  ASSERT_TRUE(object);
  // The repr shows the keys sorted ('a' before 'z', 'b' before 'y'), not in the order of the
  // source text.
  EXPECT_EQ(py_repr(object.get()), "{'a': {'b': 18446744073709551615, 'y': 't'}, 'z': [1, -2, 2.5, None, True]}");
  auto back = object_to_json(object.get());
  ASSERT_TRUE(back.has_value());
  // Reading the written object back gives a Json equal to the original, so the two directions
  // agree on these values.
  EXPECT_EQ(*back, value);

  Json deep = 0;
  // This builds 1024 array levels around 0, the same depth that nested(1024) reaches on the
  // reading side.
  for (int i = 0; i < 1024; ++i) deep = Json::array({std::move(deep)});
  // The writer fails by returning null with a Python RecursionError pending. The next line reads
  // that error's text.
  EXPECT_FALSE(json_to_object(deep));
  EXPECT_EQ(python::take_python_error_text(), "RecursionError: recursion limit exceeded");
}

struct EnvelopeCase {
  const char* expression;
  const char* error;  // nullptr: decodes
};

// Both a dict with v, target and op and a five-element tuple decode. A missing idempotent is
// accepted. The failure prefixes separate the two stages. "not decodable" means the object could
// not be read into JSON (range, bytes, Thing). "invalid" means the JSON did not fit a Request. The
// set {1} reads as a one-element array and so fails the five-element form.
TEST_F(PythonConvert, RequestEnvelopeTexts) {
  const EnvelopeCase cases[] = {
      {"{'v': 1, 'target': 't', 'op': 'GET x'}", nullptr},
      {"(1, 't', 'GET x', True, 'h')", nullptr},
      {"{1}", "request envelope invalid: invalid length 1, expected struct Request with 5 elements"},
      {"{'v': 1, 'target': 't', 'op': 'o', 'idempotent': None}",
       "request envelope invalid: invalid type: null, expected a boolean"},
      {"{'v': 2**64, 'target': 't', 'op': 'o'}", "request envelope not decodable: JSON number out of range"},
      {"{'v': 1, 'target': b't', 'op': 'o'}",
       "request envelope not decodable: invalid type: byte array, expected any valid JSON value"},
      {"{'v': 1, 'target': Thing(), 'op': 'o'}", "request envelope not decodable: unsupported type Thing"},
      {"{'v': 1, 'target': 't'}", "request envelope invalid: missing field `op`"},
      {"'text'", "request envelope invalid: invalid type: string \"text\", expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef object = py_eval(c.expression);
    auto request = decode_request_envelope(object.get());
    if (c.error == nullptr) {
      ASSERT_TRUE(request.has_value()) << request.error().message;
      EXPECT_EQ(request->target, "t");
    } else {
      ASSERT_FALSE(request.has_value());
      // Both stages report under the same code, E003, so only the message tells them apart.
      EXPECT_EQ(request.error().code, ErrorCode::E003);
      EXPECT_EQ(request.error().message, c.error);
    }
  }
  // A NaN inside a request reads as null, which then fails as a null.
  PyRef nan = py_eval("{'v': 1, 'target': 't', 'op': 'o', 'args_hash': float('nan')}");
  // The envelope still decodes, and args_hash comes out absent rather than as a number.
  auto request = decode_request_envelope(nan.get());
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->args_hash.has_value());
}

// Random dicts over the envelope's keys and values of many kinds: whenever
// the direct reader takes a dict, the general reader gives the same request.
TEST_F(PythonConvert, DirectRequestReaderAgreesWithTheGeneralOne) {
  // The keys and values are Python literal texts pasted into the generated source. fitting[k]
  // holds valid values for keys[k], matched by index.
  const std::vector<const char*> keys = {"'v'", "'target'", "'op'", "'idempotent'", "'args_hash'"};
  const std::vector<std::vector<const char*>> fitting = {
      {"1", "0", "2**32 - 1"}, {"'t'", "'\\u00e9x'", "''"}, {"'GET /'"}, {"True", "False"}, {"None", "'h'"}};
  const std::vector<const char*> others = {"2**32", "-1", "True", "None", "'t'", "1.0", "b'x'", "['t']",
                                           "'\\ud800'", "2**70", "1"};
  // The fixed seed makes the 3000 generated dicts the same on every run.
  std::mt19937 random(7);
  int direct = 0;
  for (int round = 0; round < 3000; ++round) {
    // Each key is mostly present with a fitting value; now and then one is
    // missing, of another type, or joined by a key of no envelope.
    std::string source = "{";
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (random() % 10 == 0) continue;
      // 8 in 10 present keys take a fitting value and the rest take one from others.
      const auto& choices = random() % 10 < 8 ? fitting[k] : others;
      source += std::string(keys[k]) + ": " + choices[random() % choices.size()] + ", ";
    }
    if (random() % 10 == 0) source += "'other': 1, ";
    source += "}";
    SCOPED_TRACE(source);
    PyRef object = py_eval(source);
    ASSERT_TRUE(object);
    // The direct reader may decline a dict by returning empty. Agreement is checked only when it
    // accepts. Either way it must leave no Python error set.
    auto fast = read_plain_request(object.get());
    ASSERT_FALSE(PyErr_Occurred());
    auto json = object_to_json(object.get());
    // The general result defaults to an error. If the object cannot be read as JSON but the direct
    // reader accepted it, the ASSERT below fails.
    std::expected<Request, std::string> general = std::unexpected(std::string("not readable"));
    if (json) {
      // The general deserializer is given idempotent false when the key is absent, matching what
      // the direct reader yields for such dicts.
      if (!json->contains("idempotent")) (*json)["idempotent"] = false;
      general = deserialize_request(*json);
    }
    if (fast) {
      ++direct;
      ASSERT_TRUE(general.has_value()) << general.error();
      EXPECT_EQ(*fast, *general);
    }
  }
  // This keeps the comparison from passing vacuously if the direct reader declined nearly every
  // dict.
  EXPECT_GT(direct, 100);  // the table makes plenty of plain envelopes
}

// The live reader and the PyDoc path give the same result or text.
TEST_F(PythonConvert, AttemptResultsReadInPlaceMatchThePyDocPath) {
  // The cases cover dict, tuple and list shapes, ok and error results, and inputs that fail in the
  // reader, in the range checks or in the result's shape. The last case exceeds the depth limit.
  const char* cases[] = {
      "{'status': 'ok', 'payload': {'z': 1, 'a': [1.5, None]}}",
      "{'status': 'ok', 'payload': None}",
      "{'payload': -5, 'status': 'ok'}",
      "{'status': 'ok', 'payload': 'text'}",
      "{'status': 'ok', 'payload': float('nan')}",
      "{'status': 'ok', 'payload': 2**63}",
      "{'status': ''.join(['o', 'k']), 'payload': 1}",
      "{'status': 'ok', 'payload': 1, 'extra': 2}",
      "{'status': 'ok', 'payload': (1, 'two')}",
      "('ok', 3)",
      "['error', 'http', 503, 1200, 'busy', {'raw': True}]",
      "{'status': 'error', 'class': {'conn': None}, 'message': 'refused'}",
      "{'status': 'error', 'class': {'conn': 1}}",
      "{'status': 'error', 'class': {3: None}}",
      "{'status': 'error', 'class': 'nope'}",
      "{'status': 'error', 'class': 'http', 'http_status': 70000}",
      "{'status': 'error', 'class': 'http', 'retry_after_ms': -1}",
      "{'status': 'ok', 'payload': 2**64}",
      "{'status': 'ok', 'payload': -2**100}",
      "{'status': 'ok', 'payload': b'x'}",
      "{'status': 'ok', 'payload': {1: 2}}",
      "{'payload': 1}",
      "{'status': 1}",
      "{'status': 'ok'}",
      "[]",
      "('ok', 1, 2)",
      "['error']",
      "['error', 'other', None, None, 'm', None, 'extra']",
      "5",
      "2**65",
      "'ok'",
      "None",
      "{'status': 'ok', 'payload': nested(1100)}",
  };
  for (const char* expression : cases) {
    SCOPED_TRACE(expression);
    PyRef object = py_eval(expression);
    ASSERT_TRUE(object);
    auto live = decode_attempt_result(object.get());
    auto doc = object_to_py_doc(object.get());
    ASSERT_FALSE(PyErr_Occurred());
    // When the object cannot even become a PyDoc, the live reader must fail too, with the same
    // text.
    if (!doc) {
      ASSERT_FALSE(live.has_value());
      EXPECT_EQ(live.error(), doc.error());
      continue;
    }
    auto via_doc = deserialize_attempt_result(*doc);
    // On a mismatch, the message shows the error of whichever side failed.
    ASSERT_EQ(live.has_value(), via_doc.has_value()) << (live ? via_doc.error() : live.error());
    if (live) {
      EXPECT_EQ(*live, *via_doc);
    } else {
      EXPECT_EQ(live.error(), via_doc.error());
    }
  }
}

// Mapping and sequence types that are not plain dict, list or tuple still decode, through the
// PyDoc path. Their failures keep the reader's own texts.
TEST_F(PythonConvert, AttemptResultsOfOtherKindsGoThroughThePyDoc) {
  struct Case {
    const char* expression;
    const char* error;
  };
  const Case cases[] = {
      {"Map(status='ok', payload=Seq(1, {2}))", nullptr},
      {"{'status': 'ok', 'payload': Thing()}", "unsupported type Thing"},
      {"{'status': 'ok', 'payload': '\\ud800'}",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
      {"{'status': 'ok', 'payload': loop}", "recursion limit exceeded"},
      {"RaisingMap()", "RuntimeError: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef object = py_eval(c.expression);
    auto result = decode_attempt_result(object.get());
    ASSERT_FALSE(PyErr_Occurred());
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Only the first case succeeds: Seq(1, {2}) gives [1,[2]], because the set reads as an
      // array.
      EXPECT_EQ(std::get<AttemptOk>(*result).payload, Json::parse("[1,[2]]"));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(PythonConvert, EffectsAreCalledWithTheAttemptAndRaiseOnlyToStopTheProgram) {
  py_exec(R"(
def ok_effect(attempt): return {'status': 'ok', 'payload': {'attempt': attempt}}
def raising_effect(attempt): raise ValueError('bad ' + str(attempt))
class Stop(BaseException): pass
def base_raising_effect(attempt): raise Stop()
def interrupted_effect(attempt): raise KeyboardInterrupt()
def exiting_effect(attempt): raise SystemExit(3)
def bad_result_effect(attempt): return {'payload': 1}
class Unprintable(Exception):
    def __str__(self): raise RuntimeError()
def unprintable_effect(attempt): raise Unprintable()
)");
  // The attempt number is passed as the callback's argument, and ok_effect echoes it back in the
  // payload.
  auto ok = python::call_effect(py_eval("ok_effect").get(), 3);
  EXPECT_EQ(std::get<AttemptOk>(ok).payload, Json::parse(R"({"attempt": 3})"));
  // Ordinary raises, including a BaseException subclass other than the two stop exceptions, become
  // attempt errors. The text is "effect callback raised: " plus the type name and str(). An empty
  // str() leaves "Stop: ", and a str() that raises gives the placeholder. A malformed result gets
  // its own prefix.
  const std::pair<const char*, const char*> failures[] = {
      {"raising_effect", "effect callback raised: ValueError: bad 1"},
      {"base_raising_effect", "effect callback raised: Stop: "},
      {"bad_result_effect", "effect result is not a valid attempt result: missing field `status`"},
      {"unprintable_effect", "effect callback raised: Unprintable: <exception str() failed>"},
  };
  for (const auto& [name, text] : failures) {
    auto result = python::call_effect(py_eval(name).get(), 1);
    ASSERT_FALSE(PyErr_Occurred());
    const auto& error = std::get<AttemptError>(result);
    EXPECT_EQ(error.error_class, ErrorClass::other);
    EXPECT_EQ(error.message, text);
    // None of these failures carries an HTTP status, a retry-after value or an original payload.
    EXPECT_FALSE(error.http_status || error.retry_after_ms || error.original);
  }
  // The program being stopped is no attempt: the call ends, the exception
  // stays set for the method to return.
  const std::pair<const char*, PyObject*> stops[] = {{"interrupted_effect", PyExc_KeyboardInterrupt},
                                                     {"exiting_effect", PyExc_SystemExit}};
  for (const auto& [name, type] : stops) {
    EXPECT_THROW(python::call_effect(py_eval(name).get(), 1), Interrupted) << name;
    EXPECT_TRUE(PyErr_ExceptionMatches(type)) << name;
    // The exception is cleared here so that it cannot leak into the next case or into a later
    // test.
    PyErr_Clear();
  }
}

TEST_F(PythonConvert, OutcomeDictsKeepTheirKeyOrderPerShape) {
  // fresh sets the trace id and the defaults seen in the repr, such as from_cache False and
  // throttled False. The ok shape has ten keys in a fixed order.
  CallOutcome ok = CallOutcome::fresh("t-000001");
  ok.result = "ok";
  ok.payload = Json(nullptr);
  ok.attempts = 2;
  ok.waits_ms = {100, 200};
  ok.breaker = BreakerState::half_open;
  PyRef dict = *outcome_to_py(ok);
  EXPECT_EQ(py_repr(dict.get()),
            "{'v': 1, 'result': 'ok', 'payload': None, 'attempts': 2, 'from_cache': False, 'waits_ms': [100, 200], "
            "'throttled': False, 'throttle_wait_ms': 0, 'breaker': 'half_open', 'trace_id': 't-000001'}");

  // nested_outcome builds an error outcome with code VARN-E015, one attempt, a closed breaker and
  // trace id 't-nested'.
  CallOutcome failed = python::nested_outcome(
      AttemptError{ErrorClass::timeout, std::nullopt, 5, "slow", std::nullopt});
  dict = *outcome_to_py(failed);
  EXPECT_EQ(py_repr(dict.get()),
            "{'v': 1, 'result': 'error', 'error': {'code': 'VARN-E015', 'class': 'timeout', 'message': 'slow'}, "
            "'attempts': 1, 'from_cache': False, 'waits_ms': [], 'throttled': False, 'throttle_wait_ms': 0, "
            "'breaker': 'closed', 'trace_id': 't-nested'}");

  // Optional error keys appear only when set. http_status goes before message and original after
  // it, with original's own keys sorted.
  failed.error->http_status = 503;
  failed.error->original = Json::parse(R"({"b": 1, "a": 2})");
  dict = *outcome_to_py(failed);
  EXPECT_EQ(py_repr(PyDict_GetItemString(dict.get(), "error")),
            "{'code': 'VARN-E015', 'class': 'timeout', 'http_status': 503, 'message': 'slow', "
            "'original': {'a': 2, 'b': 1}}");
  // The templates are never handed out: a caller changing its dict changes
  // no later one.
  PyDict_SetItemString(dict.get(), "extra", Py_None);
  PyRef again = *outcome_to_py(ok);
  EXPECT_EQ(PyDict_Size(again.get()), 10);
}

TEST_F(PythonConvert, AnUnwritablePayloadIsAnEncodingError) {
  Json deep = 0;
  for (int i = 0; i < 1100; ++i) deep = Json::array({std::move(deep)});
  CallOutcome ok = CallOutcome::fresh("t-1");
  ok.result = "ok";
  ok.payload = deep;
  auto dict = outcome_to_py(ok);
  ASSERT_FALSE(dict.has_value());
  // The writer's RecursionError is turned into an E040 error carrying its text and is then
  // cleared, so nothing stays pending.
  EXPECT_EQ(dict.error(), (VarnError{ErrorCode::E040, "outcome not encodable: RecursionError: recursion limit exceeded"}));
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace varn::testing
