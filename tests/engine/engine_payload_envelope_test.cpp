// The payload envelope: the exact bytes written, every form the reader takes
// apart, and the reader's refusals word for word under both struct names.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/payload_envelope.h"
#include "support/msgpack.h"

namespace varn {
namespace {

// MessagePack bytes built piece by piece.
struct Bytes {
  // Each builder call appends to out and returns *this, so a test chains calls in the exact order
  // the bytes must appear.
  std::vector<uint8_t> out;
  // Only the header is written, so the caller must follow map(n) with exactly n key/value pairs
  // and arr(n) with exactly n values.
  Bytes& map(std::size_t n) { append_msgpack_map_header(out, n); return *this; }
  Bytes& arr(std::size_t n) { append_msgpack_array_header(out, n); return *this; }
  Bytes& str(std::string_view s) { append_msgpack_string(out, s); return *this; }
  // A failed encode is recorded as a test failure, but the builder still returns, so the case goes
  // on with whatever bytes were appended.
  Bytes& val(const Json& v) {
    EXPECT_TRUE(append_msgpack(out, v, 2).has_value());
    return *this;
  }
  // Raw bytes produce forms the other helpers cannot, such as explicit integer widths, strings
  // that are not UTF-8 and the reserved marker 0xc1.
  Bytes& raw(std::initializer_list<uint8_t> b) { out.insert(out.end(), b); return *this; }
};

// Gives a two-pair map that holds only the schema pair, so the caller must append exactly one more
// pair.
Bytes step_map() { return std::move(Bytes().map(2).str("schema").str("varn.step/v1")); }

// In MessagePack, 0x82 is a fixmap of 2 pairs, 0xa6 a fixstr of length 6 for "schema", 0xad (0xa0
// | 13) the 13 bytes of "varn.cache/v1", 0xa7 the 7 bytes of "payload", and 0xc3 is true.
TEST(PayloadEnvelopeWriteTest, CacheEnvelopeOfTrueHasTheKnownBytes) {
  auto bytes = encode_payload_envelope(kCachePayloadSchema, Json(true));
  ASSERT_TRUE(bytes.has_value());
  std::vector<uint8_t> expected = {0x82, 0xa6, 's', 'c', 'h', 'e', 'm', 'a', 0xad};
  for (char c : std::string_view("varn.cache/v1")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xa7);
  for (char c : std::string_view("payload")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xc3);
  EXPECT_EQ(*bytes, expected);
}

// Keys are written in byte order: "B" (0x42) comes before "a" (0x61) and "b". The integer 1
// becomes positive fixint 0x01 and -1 becomes negative fixint 0xff, while 1.5 stays a float64:
// 0xcb followed by 3f f8 00 00 00 00 00 00, big-endian.
TEST(PayloadEnvelopeWriteTest, ObjectKeysAscendAndNumbersKeepTheirForms) {
  const Json payload = Json::parse(R"({"b":[1,-1,1.5],"B":null,"a":"x"})");
  auto bytes = encode_payload_envelope(kStepPayloadSchema, payload);
  ASSERT_TRUE(bytes.has_value());
  Bytes expected = step_map();
  expected.str("payload").map(3).str("B").raw({0xc0}).str("a").str("x").str("b").arr(3).raw({0x01, 0xff, 0xcb});
  for (uint8_t b : {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}) expected.out.push_back(b);
  EXPECT_EQ(*bytes, expected.out);
}

TEST(PayloadEnvelopeWriteTest, PayloadReachingTheNestingLimitIsRefused) {
  Json deep = Json::array();
  for (int i = 0; i < 1021; ++i) deep = Json::array({deep});  // 1022 arrays: levels 2..1023
  auto fits = encode_payload_envelope(kStepPayloadSchema, deep);
  ASSERT_TRUE(fits.has_value());
  // The largest payload that still fits must also read back unchanged.
  auto back = read_payload_envelope(*fits, kStepPayloadStruct);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->payload, deep);

  // Wrapping the payload in one more array crosses the limit, and the encoder gives the error text
  // instead of bytes.
  auto refused = encode_payload_envelope(kStepPayloadSchema, Json::array({deep}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "depth limit exceeded");
}

// One input that must read successfully, with the schema and payload expected from it.
struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string schema;
  Json payload;
};

TEST(PayloadEnvelopeReadTest, Cases) {
  // Unknown keys are skipped with their values, even a key that is not UTF-8. Integer keys 0 and 1
  // stand for schema and payload in any integer width. The array form is [schema, payload]. Bytes
  // after the envelope are never looked at, a float64 NaN becomes null, and a float32 widens to
  // the equal double.
  const ReadCase cases[] = {
      {"map form", step_map().str("payload").val(Json(7)).out, "varn.step/v1", Json(7)},
      {"keys in any order", Bytes().map(2).str("payload").val(Json("p")).str("schema").str("t").out, "t", Json("p")},
      {"integer keys 0 and 1", Bytes().map(2).raw({0x01}).val(Json(1)).raw({0x00}).str("t").out, "t", Json(1)},
      {"signed-family integer keys", Bytes().map(2).raw({0xd0, 0x00}).str("t").raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 1}).val(nullptr).out,
       "t", Json(nullptr)},
      {"extra keys skipped with their values",
       Bytes().map(5).str("x").raw({0xc4, 0x01, 0xff}).raw({0x07}).arr(1).raw({0xc0}).raw({0xa1, 0xff}).raw({0xc3})
           .str("schema").str("t").str("payload").val(Json::array({1, 2})).out,
       "t", Json::array({1, 2})},
      {"array form", Bytes().arr(2).str("varn.cache/v1").val(Json::object({{"k", "v"}})).out, "varn.cache/v1",
       Json::object({{"k", "v"}})},
      {"trailing bytes ignored", step_map().str("payload").val(Json(false)).raw({0xc1, 0xff}).out, "varn.step/v1",
       Json(false)},
      {"NaN reads as null", step_map().str("payload").raw({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}).out, "varn.step/v1",
       Json(nullptr)},
      {"float32 payload", step_map().str("payload").raw({0xca, 0x3f, 0xc0, 0, 0}).out, "varn.step/v1", Json(1.5)},
  };
  // Every case must read the same under both struct names.
  for (const auto& c : cases) {
    for (std::string_view name : {kStepPayloadStruct, kCachePayloadStruct}) {
      auto read = read_payload_envelope(c.bytes, name);
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      EXPECT_EQ(read->schema, c.schema) << c.name;
      EXPECT_EQ(read->payload, c.payload) << c.name;
    }
  }
}

// One input that must fail, with the exact error text expected from the reader.
struct ErrorCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // "{}" stands for the struct name.
  std::string text;
};

TEST(PayloadEnvelopeReadTest, Errors) {
  // The order of checks is pinned. An array's first element is decoded before its length is
  // checked, so [1] reports the element type and not the length. A three-element array reports a
  // bad second element before the length. An empty map reports the missing schema before the
  // missing payload. A second schema key is refused before its value is read, so the 0xc1 after it
  // is never reached.
  const ErrorCase errors[] = {
      {"integer", Bytes().raw({0x05}).out, "invalid type: integer `5`, expected struct {}"},
      {"string", Bytes().str("x").out, "invalid type: string \"x\", expected struct {}"},
      {"nil", Bytes().raw({0xc0}).out, "invalid type: unit value, expected struct {}"},
      {"bin", Bytes().raw({0xc4, 0x00}).out, "invalid type: byte array, expected struct {}"},
      {"empty input", {}, "unexpected end of MessagePack input"},
      {"empty array", Bytes().arr(0).out, "invalid length 0, expected struct {} with 2 elements"},
      {"one element", Bytes().arr(1).str("t").out, "invalid length 1, expected struct {} with 2 elements"},
      {"one bad element is read first", Bytes().arr(1).raw({0x01}).out,
       "invalid type: integer `1`, expected a string"},
      {"three elements", Bytes().arr(3).str("t").val(1).val(2).out, "array had incorrect length, expected 2"},
      {"three elements, bad payload first", Bytes().arr(3).str("t").raw({0xc4, 0x00}).val(2).out,
       "invalid type: byte array, expected any valid JSON value"},
      {"missing schema before payload", Bytes().map(0).out, "missing field `schema`"},
      {"missing payload", Bytes().map(1).str("schema").str("t").out, "missing field `payload`"},
      {"duplicate schema", Bytes().map(3).str("schema").str("t").raw({0x00}).raw({0xc1}).out,
       "duplicate field `schema`"},
      {"duplicate payload", Bytes().map(3).str("payload").val(1).raw({0x01}).val(2).str("schema").str("t").out,
       "duplicate field `payload`"},
      {"nil key", Bytes().map(1).raw({0xc0}).val(1).out, "invalid type: unit value, expected field identifier"},
      {"negative key", Bytes().map(1).raw({0xff}).val(1).out, "invalid type: integer `-1`, expected field identifier"},
      {"bin key", Bytes().map(1).raw({0xc4, 0x01, 0x61}).val(1).out,
       "invalid type: byte array, expected field identifier"},
      {"schema not a string", Bytes().map(2).str("schema").val(3).out, "invalid type: integer `3`, expected a string"},
      {"schema not UTF-8", Bytes().map(2).str("schema").raw({0xa1, 0xff}).out,
       "invalid value: byte array, expected a string"},
      {"bin in payload", step_map().str("payload").arr(1).raw({0xc4, 0x00}).out,
       "invalid type: byte array, expected any valid JSON value"},
      {"ext in payload", step_map().str("payload").raw({0xd4, 0x01, 0x00}).out,
       "invalid type: extension type, expected any valid JSON value"},
      {"integer key in payload", step_map().str("payload").map(1).raw({0x01}).val(1).out,
       "invalid type: integer `1`, expected a string"},
      {"truncated payload", step_map().str("payload").raw({0xa3, 'a'}).out, "unexpected end of MessagePack input"},
      {"bad marker", step_map().str("payload").raw({0xc1}).out, "invalid MessagePack marker 0xc1"},
  };
  // Each error is read under both struct names.
  for (const auto& e : errors) {
    for (std::string_view name : {kStepPayloadStruct, kCachePayloadStruct}) {
      auto read = read_payload_envelope(e.bytes, name);
      ASSERT_FALSE(read.has_value()) << e.name;
      std::string expected = e.text;
      // Only the first "{}" is replaced. Texts without one must come out the same under both
      // names.
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, name);
      EXPECT_EQ(read.error(), expected) << e.name;
    }
  }
}

// Level one is the envelope map itself, so the payload's first array sits at level two.
TEST(PayloadEnvelopeReadTest, NestingLimitCountsTheEnvelopeAsLevelOne) {
  // 1022 nested arrays in the payload reach level 1023 and read; 1023 reach the 1024th and fail.
  for (const auto& [depth, ok] : {std::pair{1022, true}, std::pair{1023, false}}) {
    // The trailing nil at 163 sits inside the innermost array, so only the arrays count toward
    // depth.
    Bytes b = step_map();
    b.str("payload");
    for (int i = 0; i < depth; ++i) b.arr(1);
    b.raw({0xc0});
    auto read = read_payload_envelope(b.out, kStepPayloadStruct);
    EXPECT_EQ(read.has_value(), ok) << depth;
    if (!ok) {
      EXPECT_EQ(read.error(), "depth limit exceeded");
    }
  }
  // A skipped value obeys the same limit.
  Bytes skipped = Bytes().map(3).str("x");
  // The map is level one, so these 1023 arrays reach level 1024 even though the reader only skips
  // this value.
  for (int i = 0; i < 1023; ++i) skipped.arr(1);
  skipped.raw({0xc0}).str("schema").str("t").str("payload").val(1);
  auto read = read_payload_envelope(skipped.out, kStepPayloadStruct);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "depth limit exceeded");
}

// The seed is fixed, so every run applies the same 20000 mutated inputs. Each input gets one to
// four edits: a byte overwritten, a cut to some length from 0 to the full size, or an inserted
// byte.
TEST(PayloadEnvelopeReadTest, MutatedEnvelopesReadOrFailCleanly) {
  auto base = encode_payload_envelope(
      kStepPayloadSchema, Json::parse(R"({"a":[1,2,{"b":"ccc"}],"d":-70000,"e":2.5,"f":null,"g":"hello"})"));
  ASSERT_TRUE(base.has_value());
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = *base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng()); break;
        case 1: bytes.resize(rng() % (bytes.size() + 1)); break;
        default: bytes.insert(bytes.begin() + static_cast<long>(rng() % (bytes.size() + 1)), static_cast<uint8_t>(rng()));
      }
      // Stop editing once the input is empty, because the overwrite edit takes a position modulo
      // bytes.size(), which would then be zero.
      if (bytes.empty()) break;
    }
    // Mutated inputs are read only under the cache struct name.
    auto read = read_payload_envelope(bytes, kCachePayloadStruct);
    if (read) {
      ++decoded;
      // Whatever was read must write back into an envelope that reads the same.
      auto again = encode_payload_envelope(read->schema, read->payload);
      ASSERT_TRUE(again.has_value());
      auto reread = read_payload_envelope(*again, kCachePayloadStruct);
      ASSERT_TRUE(reread.has_value());
      EXPECT_EQ(*reread, *read);
    } else {
      // A refusal must always carry a message.
      EXPECT_FALSE(read.error().empty());
    }
  }
  // At least one mutated input must still decode, so the round-trip branch is really exercised.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace varn
