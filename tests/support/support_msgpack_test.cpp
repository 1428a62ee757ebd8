// MessagePack: the exact written forms (journals keep these bytes), round
// trips, the reader's refusals, and the nesting limit on both sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/msgpack.h"

namespace varn {
namespace {

// Reads two hex digits per byte. An odd trailing digit is dropped, and a non-hex pair makes
// std::stoul throw.
std::vector<uint8_t> bytes_of(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower-case hex, high nibble first, so that failed comparisons print readable bytes.
std::string hex_of(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// On an encode failure this records a non-fatal failure and returns "<failed>", so one bad case
// does not stop the loop over the others.
std::string encoded_hex(const Json& value) {
  auto bytes = encode_msgpack(value);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes ? hex_of(*bytes) : "<failed>";
}

std::string repeat_hex(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The envelope is assembled with the append functions. The payload is passed level 2, the level at
// which a payload inside an envelope starts, as the envelope nesting test shows.
TEST(MsgpackWriteTest, CacheEnvelopeOfTrueHasTheKnownBytes) {
  std::vector<uint8_t> out;
  append_msgpack_map_header(out, 2);
  append_msgpack_string(out, "schema");
  append_msgpack_string(out, "varn.cache/v1");
  append_msgpack_string(out, "payload");
  ASSERT_TRUE(append_msgpack(out, Json(true), 2).has_value());

  // 0x82 is a map of two pairs. Each string is 0xa0 plus its length followed by its bytes: schema
  // 6 gives a6, varn.cache/v1 13 gives ad, payload 7 gives a7. 0xc3 is true.
  std::vector<uint8_t> expected = {0x82, 0xa6};
  for (char c : std::string_view("schema")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xad);
  for (char c : std::string_view("varn.cache/v1")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xa7);
  for (char c : std::string_view("payload")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xc3);
  EXPECT_EQ(hex_of(out), hex_of(expected));
}

TEST(MsgpackWriteTest, ScalarsInTheirSmallestForms) {
  struct Case {
    Json value;
    const char* hex;
  };
  // Integers take the shortest form, and each boundary is tested on both sides: 127 gives the
  // one-byte 7f but 128 needs cc80, and -32 gives e0 but -33 needs d0df. The same pattern holds at
  // the 16-, 32- and 64-bit limits for both signs.
  const std::vector<Case> cases = {
      {Json(nullptr), "c0"},
      {Json(false), "c2"},
      {Json(true), "c3"},
      {Json(0u), "00"},
      {Json(127u), "7f"},
      {Json(128u), "cc80"},
      {Json(255u), "ccff"},
      {Json(256u), "cd0100"},
      {Json(65535u), "cdffff"},
      {Json(65536u), "ce00010000"},
      {Json(4294967295u), "ceffffffff"},
      {Json(uint64_t{4294967296}), "cf0000000100000000"},
      {Json(std::numeric_limits<uint64_t>::max()), "cfffffffffffffffff"},
      // A non-negative number held as signed still takes the unsigned form.
      {Json(int64_t{5}), "05"},
      {Json(int64_t{200}), "ccc8"},
      {Json(int64_t{-1}), "ff"},
      {Json(int64_t{-32}), "e0"},
      {Json(int64_t{-33}), "d0df"},
      {Json(int64_t{-128}), "d080"},
      {Json(int64_t{-129}), "d1ff7f"},
      {Json(int64_t{-32768}), "d18000"},
      {Json(int64_t{-32769}), "d2ffff7fff"},
      {Json(int64_t{std::numeric_limits<int32_t>::min()}), "d280000000"},
      {Json(int64_t{std::numeric_limits<int32_t>::min()} - 1), "d3ffffffff7fffffff"},
      {Json(std::numeric_limits<int64_t>::min()), "d38000000000000000"},
      // Floats are always float64, even where float32 would be lossless.
      {Json(1.0), "cb3ff0000000000000"},
      {Json(1.5), "cb3ff8000000000000"},
      {Json(0.0), "cb0000000000000000"},
      {Json(-2.5), "cbc004000000000000"},
      {Json(0.1), "cb3fb999999999999a"},
  };
  // dump() labels each case in the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(encoded_hex(c.value), c.hex);
  }
}

TEST(MsgpackWriteTest, LengthFormsOfStringsArraysAndMaps) {
  struct Case {
    const char* name;
    Json value;
    std::string prefix;  // the bytes the encoding must start with
    std::size_t size;    // and its total size
  };
  // Sizes are the header plus the contents. For example, 32 characters give d9, 20 and then 32
  // bytes, 34 in all.
  const auto text = [](std::size_t n) { return Json(std::string(n, 'x')); };
  const auto array = [](std::size_t n) { return Json(std::vector<Json>(n, Json(nullptr))); };
  const auto map = [](std::size_t n) {
    Json object = Json::object();
    // Keys run from 100000 up to 165535, so each has six digits and every key is distinct. An
    // entry is therefore a 7-byte fixstr key plus a 1-byte nil, 8 bytes, which gives 1 + 15 * 8
    // for fixmap 15.
    for (std::size_t i = 0; i < n; ++i) object[std::to_string(100000 + i)] = nullptr;
    return object;
  };
  const std::vector<Case> cases = {
      {"empty str", text(0), "a0", 1},
      {"fixstr 31", text(31), "bf", 32},
      {"str8 32", text(32), "d920", 34},
      {"str8 255", text(255), "d9ff", 257},
      {"str16 256", text(256), "da0100", 259},
      {"str16 65535", text(65535), "daffff", 65538},
      {"str32 65536", text(65536), "db00010000", 65541},
      {"empty array", array(0), "90", 1},
      {"fixarray 15", array(15), "9f", 16},
      {"array16 16", array(16), "dc0010", 19},
      {"array16 65535", array(65535), "dcffff", 65538},
      {"array32 65536", array(65536), "dd00010000", 65541},
      {"empty map", map(0), "80", 1},
      {"fixmap 15", map(15), "8f", 1 + 15 * 8},
      {"map16 16", map(16), "de0010", 3 + 16 * 8},
      {"map32 65536", map(65536), "df00010000", 5 + 65536 * 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_msgpack(c.value);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(hex_of(*bytes).substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(bytes->size(), c.size);
  }
}

// Keys are written in ascending byte order whatever the insertion order: uppercase before
// lowercase, a before aa, and é last because its first byte is c3.
TEST(MsgpackWriteTest, ObjectKeysInAscendingByteOrder) {
  Json object = Json::object();
  object["\xc3\xa9"] = 1;  // "é": its first byte sorts after every ASCII letter
  object["a"] = 2;
  object["Z"] = 3;
  object["B"] = 4;
  object["aa"] = 5;
  // 85, then B, Z, a, aa, é with their values.
  EXPECT_EQ(encoded_hex(object), "85a14204a15a03a16102a2616105a2c3a901");
}

// Floats stay floats even when integral, such as 1.0 and 0.0. Non-negative integers come back
// unsigned and negative ones signed, and the uint64 maximum and int64 minimum survive the round
// trip.
TEST(MsgpackRoundTripTest, ValuesComeBackWithTheirKinds) {
  const Json value = Json::parse(R"({
    "f": [1.0, -0.5, 1e300, 5e-324, 0.0],
    "i": [0, 1, -1, 127, -32, -33, 65536, -2147483649, 18446744073709551615, -9223372036854775808],
    "s": ["", "é ✓ \u0000", "long text that needs a str8 header because it has more than 31 bytes"],
    "n": {"deep": {"er": [null, true, false, {}]}}
  })");
  auto bytes = encode_msgpack(value);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto back = decode_msgpack(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, value);
  for (const auto& f : (*back)["f"]) EXPECT_TRUE(f.is_number_float()) << f;
  EXPECT_TRUE((*back)["i"][1].is_number_unsigned());
  EXPECT_TRUE((*back)["i"][2].is_number_integer());
  EXPECT_EQ((*back)["i"][8].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*back)["i"][9].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // Encoding the decoded value again gives the same bytes.
  EXPECT_EQ(encode_msgpack(*back), bytes);
}

TEST(MsgpackReadTest, AcceptsEveryStandardFormOfAValue) {
  struct Case {
    const char* hex;
    Json expected;
  };
  // The reader is more lenient than the writer: non-minimal widths, signed forms holding
  // non-negative values (decoded as unsigned) and float32 are all accepted. A float that JSON
  // cannot hold (NaN, inf) becomes null, and for a repeated key the last value wins.
  const std::vector<Case> cases = {
      {"cd0001", Json(1u)},              // not the smallest form
      {"cf0000000000000005", Json(5u)},  // ditto
      {"d005", Json(5u)},                // a signed form holding a non-negative value
      {"d3fffffffffffffffe", Json(int64_t{-2})},
      {"ca3fc00000", Json(1.5)},  // float32
      {"ca7fc00000", Json(nullptr)},  // a NaN float32 has no JSON number
      {"cb7ff0000000000000", Json(nullptr)},  // +inf
      {"d90161", Json("a")},
      {"dc0001c3", Json::array({true})},
      {"de0001a161c0", Json::parse(R"({"a":null})")},
      {"82a16101a16102", Json::parse(R"({"a":2})")},  // a repeated key keeps its last value
      {"82a162c2a161c3", Json::parse(R"({"a":true,"b":false})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto decoded = decode_msgpack(bytes_of(c.hex));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(MsgpackReadTest, RefusesWhatIsNotAJsonValue) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // Truncation anywhere gives the same end-of-input message. Bin and ext values, and map keys that
  // are not strings, are refused with the kind that was found; invalid UTF-8 is refused in values
  // and keys alike; and trailing bytes are counted in the message.
  const std::vector<Case> errors = {
      {"", "unexpected end of MessagePack input"},
      {"cd01", "unexpected end of MessagePack input"},
      {"a36162", "unexpected end of MessagePack input"},
      {"93c3c3", "unexpected end of MessagePack input"},
      {"ddffffffff", "unexpected end of MessagePack input"},  // a forged count fails at once
      {"dfffffffff00", "unexpected end of MessagePack input"},
      {"c1", "invalid MessagePack marker 0xc1"},
      {"c403010203", "invalid type: byte array, expected any valid JSON value"},
      {"d40105", "invalid type: extension type, expected any valid JSON value"},
      {"810102", "invalid type: integer `1`, expected a string"},
      {"81c0c0", "invalid type: unit value, expected a string"},
      {"a2c328", "invalid UTF-8 in MessagePack string"},
      {"81a2eda080c0", "invalid UTF-8 in MessagePack string"},  // a surrogate as a key
      {"c3c3", "1 bytes after the MessagePack value"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.hex);
    const auto decoded = decode_msgpack(bytes_of(c.hex));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// next_token consumes only a header; for a map that is the pair count, and its keys and values
// follow. skip(2) passes over one whole value at level 2, including the bin and ext that
// decode_msgpack would refuse. read_json(2) converts one value, and at_end confirms that nothing
// is left over.
TEST(MsgpackReadTest, TokensAndSkipping) {
  // A map {"x": bin, 7: [1, {"y": ext}], "z": 3}: skip everything but z.
  const auto input = bytes_of("83a178c4020102" "07" "9201" "81a179d40105" "a17a03");
  MsgpackReader reader(input);
  auto map = reader.next_token();
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->type, MsgpackType::map);
  ASSERT_EQ(map->length, 3u);
  std::optional<Json> z;
  for (int i = 0; i < 3; ++i) {
    auto key = reader.next_token();
    ASSERT_TRUE(key.has_value()) << key.error();
    if (key->type == MsgpackType::str && key->data.size() == 1 && key->data[0] == 'z') {
      auto value = reader.read_json(2);
      ASSERT_TRUE(value.has_value());
      z = *value;
    } else {
      ASSERT_TRUE(reader.skip(2).has_value());
    }
  }
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(z, Json(3u));

  // describe_msgpack_token uses the same wording as the reader's type errors, such as "integer
  // `-123`" and "unit value".
  const auto scalar_input = bytes_of("d2ffffff85" "cb3ff8000000000000" "a3616263" "c3" "c0" "c406616263646566");
  MsgpackReader scalars(scalar_input);
  std::vector<std::string> described;
  while (!scalars.at_end()) {
    auto token = scalars.next_token();
    ASSERT_TRUE(token.has_value()) << token.error();
    described.push_back(describe_msgpack_token(*token));
  }
  EXPECT_EQ(described, (std::vector<std::string>{"integer `-123`", "floating point `1.5`", "string \"abc\"",
                                                 "boolean `true`", "unit value", "byte array"}));
}

TEST(MsgpackNestingTest, ReaderRefusesThe1024thLevel) {
  // 1023 nested arrays: the innermost is level 1023 and is read.
  const auto ok = decode_msgpack(bytes_of(repeat_hex("91", kMsgpackMaxDepth - 2) + "90"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const auto deep = decode_msgpack(bytes_of(repeat_hex("91", kMsgpackMaxDepth - 1) + "90"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "depth limit exceeded");
  // Maps count as levels too, mixed with arrays.
  const auto maps = decode_msgpack(bytes_of(repeat_hex("81a16191", kMsgpackMaxDepth / 2) + "90"));
  ASSERT_FALSE(maps.has_value());
  EXPECT_EQ(maps.error(), "depth limit exceeded");
}

TEST(MsgpackNestingTest, HostileDepthFailsWithoutExhaustingTheStack) {
  // Four million nested array headers with no end: both decode and skip stop with the depth error
  // rather than running into end of input.
  const std::vector<uint8_t> hostile(4'000'000, 0x91);
  const auto decoded = decode_msgpack(hostile);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "depth limit exceeded");
  MsgpackReader reader(hostile);
  const auto skipped = reader.skip();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error(), "depth limit exceeded");
}

TEST(MsgpackNestingTest, InsideAnEnvelopeThePayloadStartsAtLevelTwo) {
  // The payload's outermost array is level 2: 1022 nested arrays fit.
  // (The reader views its input, so the bytes are kept in a variable.)
  const auto fitting = bytes_of(repeat_hex("91", kMsgpackMaxDepth - 3) + "90");
  MsgpackReader fits(fitting);
  EXPECT_TRUE(fits.read_json(2).has_value());
  const auto deeper = bytes_of(repeat_hex("91", kMsgpackMaxDepth - 2) + "90");
  MsgpackReader too_deep(deeper);
  const auto refused = too_deep.read_json(2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "depth limit exceeded");
}

TEST(MsgpackNestingTest, WriterRefusesWhatTheReaderWouldRefuse) {
  // nested(d) builds d arrays, an empty one inside d-1 wrappers. kMsgpackMaxDepth-1 arrays encode
  // and decode, and one more is refused with the reader's message. Binary values are refused on
  // writing, as bin is refused on reading.
  const auto nested = [](std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
  };
  const auto fits = encode_msgpack(nested(kMsgpackMaxDepth - 1));
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_TRUE(decode_msgpack(*fits).has_value());
  const auto deep = encode_msgpack(nested(kMsgpackMaxDepth));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "depth limit exceeded");
  EXPECT_FALSE(encode_msgpack(Json::binary({1, 2})).has_value());
}

}  // namespace
}  // namespace varn
