// Step payloads: round trips, the forms decode_payload accepts, exact bytes
// of what the flows store, and hostile bytes that must give a value or none.
#include <gtest/gtest.h>

#include <random>

#include "engine/payload_envelope.h"
#include "flows/step_payload.h"
#include "support/msgpack.h"

namespace varn {
namespace {

// Lets each case spell its raw MessagePack bytes inline, such as {0xa1, 'a'} for the one-letter
// string "a".
JournalBytes bytes_of(std::initializer_list<uint8_t> b) { return JournalBytes(b); }

// Appends the text's bytes with no length header, so the caller pushes the string header first:
// 0xa6 before the six letters of "schema".
JournalBytes with_text(JournalBytes out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Each value must come back equal and of the same JSON type; the type check catches a number that
// compares equal but returns as another kind, such as an unsigned zero read back as signed.
TEST(StepPayloadTest, RoundTripsEveryKindOfValue) {
  Json deep = Json::array();
  // After the loop deep is 1022 arrays deep: the innermost empty array plus 1021 wrappers. It
  // still encodes, while one more wrapper at the end of the test is refused.
  for (int i = 0; i < 1021; ++i) deep = Json::array({deep});
  const Json values[] = {
      Json(nullptr), Json(true), Json(0u), Json(-1), Json(INT64_MIN), Json(UINT64_MAX), Json(0.1), Json(-0.0),
      Json(""), Json("héllo \u2603"), Json::array(), Json::object(),
      Json::parse(R"({"b":{"z":1,"a":[1,"x",null]},"A":false,"é":2.5})"), deep,
  };
  for (const Json& value : values) {
    auto bytes = encode_step_payload(value);
    ASSERT_TRUE(bytes.has_value()) << value.dump();
    auto back = decode_payload(*bytes);
    ASSERT_TRUE(back.has_value()) << value.dump();
    EXPECT_EQ(*back, value);
    EXPECT_EQ(back->type(), value.type());
  }
  EXPECT_FALSE(encode_step_payload(Json::array({deep})).has_value());
}

TEST(StepPayloadTest, StoredFormsHaveTheirExactBytes) {
  // Builds the expected stored form by hand: 0x82 opens a two-entry map, 0xa6, 0xac and 0xa7 head
  // the strings "schema" (6 bytes), "varn.step/v1" (12) and "payload" (7), and the payload's bytes
  // come last.
  auto envelope = [&](std::initializer_list<uint8_t> payload) {
    JournalBytes out = with_text(bytes_of({0x82, 0xa6}), "schema");
    out.push_back(0xac);
    out = with_text(out, "varn.step/v1");
    out.push_back(0xa7);
    out = with_text(out, "payload");
    out.insert(out.end(), payload);
    return out;
  };
  // Each integer takes its smallest form: 1000 needs uint16, 0xcd then 0x03e8 big-endian; -5 fits
  // the negative fixint 0xfb; -1000 needs int16, 0xd1 then 0xfc18.
  EXPECT_EQ(encode_step_payload(Json(1000)).value(), envelope({0xcd, 0x03, 0xe8}));
  EXPECT_EQ(encode_step_payload(Json(-5)).value(), envelope({0xfb}));
  EXPECT_EQ(encode_step_payload(Json(int64_t{-1000})).value(), envelope({0xd1, 0xfc, 0x18}));
  // The key payload is a one-entry map (0x81) whose 15-byte key has the header 0xaf and whose
  // value "k" has the header 0xa1.
  JournalBytes key = envelope({0x81, 0xaf});
  key = with_text(key, "idempotency_key");
  key.push_back(0xa1);
  key.push_back('k');
  EXPECT_EQ(encode_step_payload(idempotency_key_payload("k")).value(), key);
}

TEST(StepPayloadTest, DecodeAcceptsEnvelopesBareValuesAndNothingElse) {
  // The same tag and payload wrapped two ways, as a map through the engine's encoder and as a
  // two-element array written by hand, so the cases show which forms decode_payload unwraps.
  auto map_envelope = [](std::string_view tag, const Json& payload) {
    return encode_payload_envelope(tag, payload).value();
  };
  auto array_envelope = [](std::string_view tag, const Json& payload) {
    JournalBytes out;
    append_msgpack_array_header(out, 2);
    append_msgpack_string(out, tag);
    EXPECT_TRUE(append_msgpack(out, payload, 2).has_value());
    return out;
  };
  // A whole step envelope followed by 0xc1, a marker MessagePack never uses, and a zero: decoding
  // stops after the first value and ignores the rest.
  JournalBytes trailing = map_envelope(kStepPayloadSchema, Json(3));
  trailing.push_back(0xc1);
  trailing.push_back(0x00);
  // Carries the step schema tag but no payload entry, so there is nothing to unwrap.
  JournalBytes no_payload;
  append_msgpack_map_header(no_payload, 1);
  append_msgpack_string(no_payload, "schema");
  append_msgpack_string(no_payload, kStepPayloadSchema);

  struct Case {
    const char* name;
    JournalBytes bytes;
    std::optional<Json> expected;
  };
  // Only the step schema is unwrapped; a cache envelope or another tag comes back whole. Any
  // single readable value decodes, while empty input, a bin value and a cut-short value give none.
  const Case cases[] = {
      {"map envelope", map_envelope(kStepPayloadSchema, Json("v")), Json("v")},
      {"array envelope", array_envelope(kStepPayloadSchema, Json(7)), Json(7)},
      {"cache envelope stays whole", map_envelope(kCachePayloadSchema, Json(1)),
       Json::object({{"payload", 1}, {"schema", "varn.cache/v1"}})},
      {"other tag in array form stays whole", array_envelope("x", Json(1)), Json::array({"x", 1})},
      {"trailing bytes ignored", trailing, Json(3)},
      {"step tag without payload is a plain map", no_payload, Json::object({{"schema", "varn.step/v1"}})},
      {"a byte below 0x80", bytes_of({0x05}), Json(5)},
      {"bare string with trailing bytes", bytes_of({0xa1, 'a', 0xff, 0xff}), Json("a")},
      {"random bytes that start a value", bytes_of({0x93, 0x01, 0x02, 0x03, 0xde}), Json::array({1, 2, 3})},
      {"empty", {}, std::nullopt},
      {"never-used marker", bytes_of({0xc1}), std::nullopt},
      {"bin", bytes_of({0xc4, 0x01, 0x00}), std::nullopt},
      {"truncated", bytes_of({0x92, 0x01}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_payload(c.bytes), c.expected) << c.name;
  }
}

TEST(StepPayloadTest, HostileBytesGiveAValueOrNone) {
  // 100'000 one-element array headers around a nil, far deeper than the encoder allows, so the
  // decoder must refuse it rather than recurse through the whole input.
  JournalBytes nested(100'000, 0x91);
  nested.push_back(0xc0);
  EXPECT_EQ(decode_payload(nested), std::nullopt);
  // The same depth built from one-entry maps keyed "k", so map nesting is bounded too.
  JournalBytes nested_maps;
  for (int i = 0; i < 100'000; ++i) {
    nested_maps.push_back(0x81);
    nested_maps.push_back(0xa1);
    nested_maps.push_back('k');
  }
  nested_maps.push_back(0xc0);
  EXPECT_EQ(decode_payload(nested_maps), std::nullopt);
  // A forged length larger than the input fails at once.
  EXPECT_EQ(decode_payload(bytes_of({0xdd, 0xff, 0xff, 0xff, 0xff, 0x00})), std::nullopt);

  const JournalBytes valid = encode_step_payload(Json::parse(R"({"a":[1,{"b":"c"}],"d":1.5})")).value();
  // Every proper prefix of a valid encoding, from empty up to one byte short.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) {
    const JournalBytes prefix(valid.begin(), valid.begin() + static_cast<long>(cut));
    (void)decode_payload(prefix);  // must neither crash nor read past the end (ASan)
  }
  // The fixed seed keeps the 20'000 inputs, each 0 to 63 bytes long, the same on every run.
  std::mt19937 rng(7);
  int values = 0;
  for (int round = 0; round < 20'000; ++round) {
    JournalBytes random(rng() % 64);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    if (decode_payload(random)) ++values;
  }
  // Some random inputs must decode, since any lone byte below 0x80 is a whole value; a decoder
  // refusing everything fails here.
  EXPECT_GT(values, 0);
}

// A key is read only from an object holding a string under "idempotency_key"; other members are
// ignored, and a number there, another name, a bare string or an array give none.
TEST(StepPayloadTest, IdempotencyKeyIsReadOnlyFromATextMember) {
  EXPECT_EQ(read_idempotency_key(idempotency_key_payload("abc")), "abc");
  EXPECT_EQ(read_idempotency_key(Json::object({{"idempotency_key", "k"}, {"other", 1}})), "k");
  EXPECT_EQ(read_idempotency_key(Json::object({{"idempotency_key", 5}})), std::nullopt);
  EXPECT_EQ(read_idempotency_key(Json::object({{"key", "k"}})), std::nullopt);
  EXPECT_EQ(read_idempotency_key(Json("k")), std::nullopt);
  EXPECT_EQ(read_idempotency_key(Json::array({"idempotency_key", "k"})), std::nullopt);
}

}  // namespace
}  // namespace varn
