// Decoding of the request envelope from its JSON value: the accepted forms,
// and the exact first-failure text of every refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/decode.h"

namespace varn {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(RequestDecodeTest, AcceptedForms) {
  struct Case {
    const char* input;
    Request expected;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"target":"api","op":"GET /x","idempotent":true,"args_hash":"h1"})",
       {1, "api", "GET /x", true, "h1"}},
      // Keys other than the five are dropped, whatever their value.
      {R"({"v":1,"target":"api","op":"op","idempotent":false,"extra":[1,{"x":null}],"V":"no"})",
       {1, "api", "op", false, std::nullopt}},
      // A missing or null args_hash means none.
      {R"({"v":1,"target":"t","op":"o","idempotent":true})", {1, "t", "o", true, std::nullopt}},
      {R"({"v":1,"target":"t","op":"o","idempotent":true,"args_hash":null})",
       {1, "t", "o", true, std::nullopt}},
      // The version is only checked for its range here; the engine refuses 2.
      {R"({"v":2,"target":"t","op":"o","idempotent":true})", {2, "t", "o", true, std::nullopt}},
      {R"({"v":4294967295,"target":"","op":"","idempotent":false})",
       {4294967295u, "", "", false, std::nullopt}},
      // Positional forms of four and five elements.
      {R"([1,"t","o",true])", {1, "t", "o", true, std::nullopt}},
      {R"([1,"t","o",false,null])", {1, "t", "o", false, std::nullopt}},
      {R"([1,"t","o",false,"h"])", {1, "t", "o", false, "h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto decoded = deserialize_request(parse(c.input));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(RequestDecodeTest, VersionFromASignedInteger) {
  // A JSON value built in C++ from an int holds a signed number.
  Json request = {{"v", 1}, {"target", "t"}, {"op", "o"}, {"idempotent", true}};
  ASSERT_TRUE(request["v"].is_number_integer());
  const auto decoded = deserialize_request(request);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->v, 1u);
}

TEST(RequestDecodeTest, RefusalTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  const std::vector<Case> errors = {
      {R"({"v":-1,"target":"t","op":"o","idempotent":true})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":1.0,"target":"t","op":"o","idempotent":true})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":4294967296,"target":"t","op":"o","idempotent":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":"1","target":"t","op":"o","idempotent":true})", R"(invalid type: string "1", expected u32)"},
      {R"({"v":null,"target":"t","op":"o","idempotent":true})", "invalid type: null, expected u32"},
      {R"({"v":1,"target":5,"op":"o","idempotent":true})", "invalid type: integer `5`, expected a string"},
      {R"({"v":1,"target":"t","op":[],"idempotent":true})", "invalid type: sequence, expected a string"},
      {R"({"v":1,"target":{},"op":"o","idempotent":true})", "invalid type: map, expected a string"},
      {R"({"v":1,"target":"t","op":"o","idempotent":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"v":1,"target":"t","op":"o","idempotent":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"v":1,"target":"t","op":"o","idempotent":true,"args_hash":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"v":1,"target":"t","op":"o","idempotent":true,"args_hash":false})",
       "invalid type: boolean `false`, expected a string"},
      // Missing fields are reported in declaration order.
      {R"({"v":1,"target":"t","op":"o"})", "missing field `idempotent`"},
      {R"({"idempotent":true})", "missing field `v`"},
      {R"({"v":1,"idempotent":true})", "missing field `target`"},
      {R"({"v":1,"target":"t","idempotent":true})", "missing field `op`"},
      {R"({})", "missing field `v`"},
      // With several bad members the first in key order is reported.
      {R"({"v":"x","target":5,"op":"o","idempotent":true})", "invalid type: integer `5`, expected a string"},
      {R"({"v":"x","target":"t","op":7,"idempotent":null})", "invalid type: null, expected a boolean"},
      // Positional forms.
      {R"([1,"t","o"])", "invalid length 3, expected struct Request with 5 elements"},
      {R"([])", "invalid length 0, expected struct Request with 5 elements"},
      {R"([1,"t","o",true,"h",6])", "invalid length 6, expected fewer elements in array"},
      {R"([1,"t","o",true,"h",6,7,8])", "invalid length 8, expected fewer elements in array"},
      {R"(["1","t","o",true,"h",6])", R"(invalid type: string "1", expected u32)"},
      {R"([1,2])", "invalid type: integer `2`, expected a string"},
      // Neither a mapping nor a sequence.
      {R"("GET /x")", R"(invalid type: string "GET /x", expected struct Request)"},
      {R"(null)", "invalid type: null, expected struct Request"},
      {R"(true)", "invalid type: boolean `true`, expected struct Request"},
      {R"(12)", "invalid type: integer `12`, expected struct Request"},
      {R"(-3)", "invalid type: integer `-3`, expected struct Request"},
      {R"(0.25)", "invalid type: floating point `0.25`, expected struct Request"},
      {R"(1e21)", "invalid type: floating point `1000000000000000000000.0`, expected struct Request"},
      // The text found is quoted with escapes.
      {R"("a\"b\\c\n\t\u0001é")", R"(invalid type: string "a\"b\\c\n\t\u{1}é", expected struct Request)"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.input);
    const auto decoded = deserialize_request(parse(c.input));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace varn
