// Decoding of the attempt result an effect returned, read from the PyDoc of
// the Python object: both variants in mapping and sequence form, and the
// exact first-failure text of every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/decode.h"

namespace varn {
namespace {

const PyDoc kNone = PyDoc(PyNone{});

PyDoc error_dict(std::vector<std::pair<PyDictKey, PyDoc>> fields) {
  // The status goes first, so in reading order it is seen before any field a case adds; the
  // ordering cases in the refusal table depend on where fields sit.
  fields.insert(fields.begin(), {"status", "error"});
  return py_dict(std::move(fields));
}

// Each helper records a test failure, with the decoder's text, when decoding fails or yields the
// other variant, and returns a default value so the caller's checks still run.
AttemptError decode_error(const PyDoc& doc) {
  const auto decoded = deserialize_attempt_result(doc);
  // The streamed error() is only evaluated when the check fails, so it is never read from a
  // successful result.
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  if (!decoded) return {};
  const auto* error = std::get_if<AttemptError>(&*decoded);
  EXPECT_NE(error, nullptr);
  return error != nullptr ? *error : AttemptError{};
}

// The sentinel strings cannot equal any expected payload, so a failed decode also fails the
// caller's comparison.
Json decode_payload(const PyDoc& doc) {
  const auto decoded = deserialize_attempt_result(doc);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  if (!decoded) return Json("<failed>");
  const auto* ok = std::get_if<AttemptOk>(&*decoded);
  EXPECT_NE(ok, nullptr);
  return ok != nullptr ? ok->payload : Json("<not ok>");
}

TEST(AttemptDecodeTest, OkPayloads) {
  struct Case {
    const char* name;
    PyDoc input;
    Json payload;
  };
  // Non-negative ints come out unsigned, hence Json(5u); NaN and both infinities become null;
  // nested keys come out sorted; in sequence form the status is the first item and the payload the
  // second; bytes under an ignored key pass.
  const std::vector<Case> cases = {
      {"None payload is the JSON null", py_dict({{"status", "ok"}, {"payload", kNone}}), Json(nullptr)},
      {"status may come after the payload", py_dict({{"payload", 5}, {"status", "ok"}}), Json(5u)},
      {"other keys are ignored",
       py_dict({{"status", "ok"}, {"payload", "x"}, {"extra", py_bytes("ignored")}}), Json("x")},
      {"payload object keys come out sorted",
       py_dict({{"status", "ok"}, {"payload", py_dict({{"z", 1}, {"a", py_list({true, 1.5, kNone})}})}}),
       Json::parse(R"({"a":[true,1.5,null],"z":1})")},
      {"non-finite float is null",
       py_dict({{"status", "ok"}, {"payload", std::numeric_limits<double>::quiet_NaN()}}), Json(nullptr)},
      {"infinite float is null",
       py_dict({{"status", "ok"}, {"payload", -std::numeric_limits<double>::infinity()}}), Json(nullptr)},
      {"64-bit limits", py_dict({{"status", "ok"}, {"payload", py_list({std::numeric_limits<int64_t>::min(),
                                                                           std::numeric_limits<uint64_t>::max()})}}),
       Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()})},
      {"sequence form", py_list({"ok", 5}), Json(5u)},
      {"sequence form with None", py_list({"ok", kNone}), Json(nullptr)},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_payload(c.input), c.payload);
  }
}

TEST(AttemptDecodeTest, OkPayloadNumbersKeepTheirKinds) {
  // 1 becomes unsigned, -1 signed, and 1.0 stays a float although its value is whole.
  const Json payload = decode_payload(py_dict({{"status", "ok"}, {"payload", py_list({1, -1, 1.0})}}));
  EXPECT_TRUE(payload[0].is_number_unsigned());
  EXPECT_TRUE(payload[1].is_number_integer());
  EXPECT_FALSE(payload[1].is_number_unsigned());
  EXPECT_TRUE(payload[2].is_number_float());
}

TEST(AttemptDecodeTest, ErrorWithOnlyClass) {
  // Only the class is required: the message defaults to an empty string and the optional fields
  // stay absent.
  const AttemptError error = decode_error(error_dict({{"class", "conn"}}));
  EXPECT_EQ(error.error_class, ErrorClass::conn);
  EXPECT_EQ(error.message, "");
  EXPECT_EQ(error.http_status, std::nullopt);
  EXPECT_EQ(error.retry_after_ms, std::nullopt);
  EXPECT_EQ(error.original, std::nullopt);
}

TEST(AttemptDecodeTest, ErrorWithEveryField) {
  // Field order does not matter, an unknown key is ignored, and both integers sit at the top of
  // their types: 65535 for the u16 http_status and the u64 maximum for retry_after_ms.
  const AttemptError error = decode_error(error_dict({{"message", "overloaded"},
                                                      {"original", py_dict({{"k", py_list({1})}})},
                                                      {"retry_after_ms", std::numeric_limits<uint64_t>::max()},
                                                      {"http_status", 65535},
                                                      {"class", "http"},
                                                      {"unknown", 3}}));
  EXPECT_EQ(error.error_class, ErrorClass::http);
  EXPECT_EQ(error.http_status, 65535);
  EXPECT_EQ(error.retry_after_ms, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(error.message, "overloaded");
  EXPECT_EQ(error.original, Json::parse(R"({"k":[1]})"));
}

TEST(AttemptDecodeTest, ErrorOptionalsGivenAsNoneAreAbsent) {
  // None for an optional field means absent; a None message, by contrast, is refused, as the
  // refusal table shows.
  const AttemptError error = decode_error(
      error_dict({{"class", "timeout"}, {"http_status", kNone}, {"retry_after_ms", kNone}, {"original", kNone}}));
  EXPECT_EQ(error.error_class, ErrorClass::timeout);
  EXPECT_EQ(error.http_status, std::nullopt);
  EXPECT_EQ(error.retry_after_ms, std::nullopt);
  EXPECT_EQ(error.original, std::nullopt);
}

TEST(AttemptDecodeTest, ErrorSequenceForms) {
  // Sequence items follow the order status, class, http_status, retry_after_ms, message, original,
  // and trailing items may be left out, as the two-item and four-item lists show.
  const AttemptError short_form = decode_error(py_list({"error", "conn"}));
  EXPECT_EQ(short_form.error_class, ErrorClass::conn);
  EXPECT_EQ(short_form.message, "");

  const AttemptError full = decode_error(py_list({"error", "http", 429, 2500, "slow down", py_dict({{"a", 1}})}));
  EXPECT_EQ(full.error_class, ErrorClass::http);
  EXPECT_EQ(full.http_status, 429);
  EXPECT_EQ(full.retry_after_ms, 2500u);
  EXPECT_EQ(full.message, "slow down");
  EXPECT_EQ(full.original, Json::parse(R"({"a":1})"));

  // A None in the http_status slot is absent, as in the mapping form.
  const AttemptError partial = decode_error(py_list({"error", "cancelled", kNone, 10}));
  EXPECT_EQ(partial.error_class, ErrorClass::cancelled);
  EXPECT_EQ(partial.http_status, std::nullopt);
  EXPECT_EQ(partial.retry_after_ms, 10u);
}

TEST(AttemptDecodeTest, ClassFromUnitVariantMapping) {
  // The class may also be a one-key mapping whose value is None.
  EXPECT_EQ(decode_error(error_dict({{"class", py_dict({{"other", kNone}})}})).error_class, ErrorClass::other);
}

// For class, a string or a one-key mapping to None is accepted; any other type, a non-None value
// or a second key is refused with its own text. Bytes under an ignored key pass, but an int beyond
// 64 bits or too deep a nesting there is still refused.
TEST(AttemptDecodeTest, RefusalTexts) {
  struct Case {
    const char* name;
    PyDoc input;
    std::string error;
  };
  // 2**64 is the smallest integer that does not fit u64.
  const std::string u128 = "18446744073709551616";  // 2**64
  // A status that is not a str, in either form, reports "dict keys must have type str"; sequence
  // lengths count the items after the status, so ["ok", 1, 2] has length 2; a duplicate status or
  // class is refused; an int beyond 64 bits gets "as u128" if positive and "as i128" if negative,
  // with its full value in the text.
  const std::vector<Case> errors = {
      // Not a mapping or a sequence.
      {"None", kNone, "invalid type: unit value, expected internally tagged enum AttemptResult"},
      {"bytes", py_bytes("ok"), "invalid type: byte array, expected internally tagged enum AttemptResult"},
      {"str", "ok", R"(invalid type: string "ok", expected internally tagged enum AttemptResult)"},
      {"bool", true, "invalid type: boolean `true`, expected internally tagged enum AttemptResult"},
      {"int", -4, "invalid type: integer `-4`, expected internally tagged enum AttemptResult"},
      {"float", 1.5, "invalid type: floating point `1.5`, expected internally tagged enum AttemptResult"},
      {"big int", py_big_int(u128),
       "invalid type: integer `18446744073709551616` as u128, expected internally tagged enum AttemptResult"},
      // The status.
      {"no status", py_dict({{"payload", 1}}), "missing field `status`"},
      {"empty mapping", py_dict({}), "missing field `status`"},
      {"empty sequence", py_list({}), "missing field `status`"},
      {"capitalised status", py_dict({{"status", "Ok"}, {"payload", 1}}),
       "unknown variant `Ok`, expected `ok` or `error`"},
      {"integer status", py_dict({{"status", 1}}), "dict keys must have type str"},
      {"None status", py_dict({{"status", kNone}}), "dict keys must have type str"},
      {"bytes status", py_list({py_bytes("ok"), 1}), "dict keys must have type str"},
      {"integer status in sequence", py_list({0, 1}), "dict keys must have type str"},
      {"status twice", py_dict({{"status", "ok"}, {"payload", 1}, {"status", "ok"}}), "duplicate field `status`"},
      // Ok variant.
      {"ok without payload", py_dict({{"status", "ok"}}), "missing field `payload`"},
      {"ok with bytes payload", py_dict({{"status", "ok"}, {"payload", py_bytes("x")}}),
       "invalid type: byte array, expected any valid JSON value"},
      {"nested bytes", py_dict({{"status", "ok"}, {"payload", py_list({1, py_bytes("x")})}}),
       "invalid type: byte array, expected any valid JSON value"},
      {"ok sequence without payload", py_list({"ok"}),
       "invalid length 0, expected struct variant AttemptResult::Ok with 1 element"},
      {"ok sequence with two", py_list({"ok", 1, 2}), "invalid length 2, expected 1 element in sequence"},
      {"ok sequence bad payload before length", py_list({"ok", py_bytes("x"), 2}),
       "invalid type: byte array, expected any valid JSON value"},
      // Error variant.
      {"error without class", error_dict({{"message", "m"}}), "missing field `class`"},
      {"message None", error_dict({{"class", "conn"}, {"message", kNone}}),
       "invalid type: unit value, expected a string"},
      {"message int", error_dict({{"class", "conn"}, {"message", 3}}), "invalid type: integer `3`, expected a string"},
      {"message bytes", error_dict({{"class", "conn"}, {"message", py_bytes("m")}}),
       "invalid type: byte array, expected a string"},
      {"http_status too big", error_dict({{"class", "http"}, {"http_status", 70000}}),
       "invalid value: integer `70000`, expected u16"},
      {"http_status negative", error_dict({{"class", "http"}, {"http_status", -1}}),
       "invalid value: integer `-1`, expected u16"},
      {"http_status text", error_dict({{"class", "http"}, {"http_status", "503"}}),
       R"(invalid type: string "503", expected u16)"},
      {"http_status float", error_dict({{"class", "http"}, {"http_status", 503.0}}),
       "invalid type: floating point `503.0`, expected u16"},
      {"http_status bool", error_dict({{"class", "http"}, {"http_status", true}}),
       "invalid type: boolean `true`, expected u16"},
      {"retry_after_ms negative", error_dict({{"class", "http"}, {"retry_after_ms", -5}}),
       "invalid value: integer `-5`, expected u64"},
      {"retry_after_ms float", error_dict({{"class", "http"}, {"retry_after_ms", 1.5}}),
       "invalid type: floating point `1.5`, expected u64"},
      {"retry_after_ms list", error_dict({{"class", "http"}, {"retry_after_ms", py_list({})}}),
       "invalid type: sequence, expected u64"},
      {"original bytes", error_dict({{"class", "http"}, {"original", py_bytes("x")}}),
       "invalid type: byte array, expected any valid JSON value"},
      {"class upper case", error_dict({{"class", "CONN"}}),
       "unknown variant `CONN`, expected one of `conn`, `timeout`, `http`, `cancelled`, `other`"},
      {"class int", error_dict({{"class", 3}}), "invalid type: integer `3`, expected string or map"},
      {"class None", error_dict({{"class", kNone}}), "invalid type: unit value, expected string or map"},
      {"class list", error_dict({{"class", py_list({"conn"})}}), "invalid type: sequence, expected string or map"},
      {"class mapping with value", error_dict({{"class", py_dict({{"conn", 1}})}}),
       "invalid type: integer `1`, expected unit"},
      {"class mapping with two keys", error_dict({{"class", py_dict({{"conn", kNone}, {"http", kNone}})}}),
       "invalid value: map, expected map with a single key"},
      {"class mapping unknown", error_dict({{"class", py_dict({{"dns", kNone}})}}),
       "unknown variant `dns`, expected one of `conn`, `timeout`, `http`, `cancelled`, `other`"},
      {"class twice", error_dict({{"class", "conn"}, {"class", "http"}}), "duplicate field `class`"},
      {"error sequence without class", py_list({"error"}),
       "invalid length 0, expected struct variant AttemptResult::Error with 5 elements"},
      {"error sequence too long", py_list({"error", "conn", kNone, kNone, "m", kNone, 7}),
       "invalid length 6, expected 5 elements in sequence"},
      {"error sequence bad field", py_list({"error", "conn", 70000}), "invalid value: integer `70000`, expected u16"},
      // The first failure in reading order wins over a missing field or a
      // length found only at the end.
      {"bad field before missing class", error_dict({{"http_status", 70000}}),
       "invalid value: integer `70000`, expected u16"},
      {"bad field in a too long sequence", py_list({"error", "conn", kNone, kNone, 5, kNone, 7}),
       "invalid type: integer `5`, expected a string"},
      // Integers beyond 64 bits, anywhere in the document, even in ignored keys.
      {"big payload", py_dict({{"status", "ok"}, {"payload", py_big_int(u128)}}),
       "invalid type: integer `18446744073709551616` as u128, expected any value"},
      {"big negative", py_dict({{"status", "ok"}, {"payload", py_list({py_big_int("-9223372036854775809")})}}),
       "invalid type: integer `-9223372036854775809` as i128, expected any value"},
      {"big in ignored key", py_dict({{"status", "ok"}, {"payload", 1}, {"junk", py_big_int(u128)}}),
       "invalid type: integer `18446744073709551616` as u128, expected any value"},
      {"big before status", py_dict({{"junk", py_big_int(u128)}, {"status", "Nope"}}),
       "invalid type: integer `18446744073709551616` as u128, expected any value"},
      {"big http_status", error_dict({{"class", "http"}, {"http_status", py_big_int(u128)}}),
       "invalid type: integer `18446744073709551616` as u128, expected any value"},
      {"largest u128", py_dict({{"status", "ok"}, {"payload", py_big_int("340282366920938463463374607431768211455")}}),
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected any value"},
      // Every int beyond 64 bits is refused with the same text, however
      // large: the text names the value found, not a wider integer type.
      {"beyond 128 bits", py_dict({{"status", "ok"}, {"payload", py_big_int("340282366920938463463374607431768211456")}}),
       "invalid type: integer `340282366920938463463374607431768211456` as u128, expected any value"},
      {"beyond 128 bits negative",
       py_dict({{"status", "ok"}, {"payload", py_big_int("-170141183460469231731687303715884105729")}}),
       "invalid type: integer `-170141183460469231731687303715884105729` as i128, expected any value"},
      {"far beyond 128 bits in an error field",
       error_dict({{"class", "http"}, {"retry_after_ms", py_big_int("1" + std::string(60, '0'))}}),
       "invalid type: integer `1" + std::string(60, '0') + "` as u128, expected any value"},
      // Dict keys that are not str.
      {"non-text key in payload",
       py_dict({{"status", "ok"}, {"payload", py_dict({{PyNonTextKey{"int"}, 1}})}}),
       "unexpected type: 'int' object is not a str"},
      {"non-text key at the top", py_dict({{"status", "ok"}, {PyNonTextKey{"tuple"}, 1}, {"payload", 1}}),
       "unexpected type: 'tuple' object is not a str"},
  };
  // ASSERT stops at the first input that decodes, so error() is only read after a failure.
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    const auto decoded = deserialize_attempt_result(c.input);
    ASSERT_FALSE(decoded.has_value());
    // The comparison is exact, down to backticks and quotes.
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// A payload of `depth` nested lists around 0.
PyDoc nested_lists(std::size_t depth) {
  // Depth 0 is the bare 0 and depth 2 is [[0]]; each pass wraps the previous document in a
  // one-item list.
  PyDoc doc(0);
  for (std::size_t i = 0; i < depth; ++i) doc = py_list({std::move(doc)});
  return doc;
}

TEST(AttemptDecodeTest, NestingIsRefusedAtTheLimitWithoutRecursingFurther) {
  // The result mapping is level 1, so the payload's outermost list is level 2.
  const std::size_t allowed = kPyDocMaxDepth - 2;
  const auto ok = deserialize_attempt_result(py_dict({{"status", "ok"}, {"payload", nested_lists(allowed)}}));
  // The streamed text is only evaluated if this assertion fails.
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const auto deep = deserialize_attempt_result(py_dict({{"status", "ok"}, {"payload", nested_lists(allowed + 1)}}));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Also in a key the reader otherwise ignores.
  const auto ignored =
      deserialize_attempt_result(py_dict({{"status", "ok"}, {"payload", 1}, {"x", nested_lists(allowed + 1)}}));
  ASSERT_FALSE(ignored.has_value());
  EXPECT_EQ(ignored.error(), "recursion limit exceeded");
}

TEST(PyDocToJsonTest, ConvertsAndRefuses) {
  // py_doc_to_json accepts the duplicate "a" key, unlike attempt decoding, which refuses a second
  // status or class.
  const auto json = py_doc_to_json(py_dict({{"b", py_list({kNone, false, -2, 3.25, "t"})}, {"a", 1}, {"a", 2}}));
  ASSERT_TRUE(json.has_value()) << json.error();
  // Sorted keys; a later duplicate key wins.
  EXPECT_EQ(json->dump(), R"({"a":2,"b":[null,false,-2,3.25,"t"]})");
  // Bytes have no JSON form, so conversion fails with the same text the payload refusals use.
  EXPECT_EQ(py_doc_to_json(py_bytes("x")).error(), "invalid type: byte array, expected any valid JSON value");
}

TEST(DescribeTest, ValuesAreNamedAsTheDecodersShowThem) {
  // These are the names embedded in the refusal texts above, such as "unit value" and "sequence".
  EXPECT_EQ(describe_py_doc(kNone), "unit value");
  EXPECT_EQ(describe_py_doc(py_dict({})), "map");
  EXPECT_EQ(describe_py_doc(py_list({})), "sequence");
  // A value inside 64 bits is shown bare; beyond them the text adds "as i128" for a negative
  // value, as with the second check here.
  EXPECT_EQ(describe_py_doc(std::numeric_limits<uint64_t>::max()), "integer `18446744073709551615`");
  EXPECT_EQ(describe_py_doc(py_big_int("-170141183460469231731687303715884105728")),
            "integer `-170141183460469231731687303715884105728` as i128");
}

}  // namespace
}  // namespace varn
