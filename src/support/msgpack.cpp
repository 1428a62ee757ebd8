/*
 * Writes a Json value as MessagePack, each number and length in its smallest form, and reads
 * MessagePack back through MsgpackReader. The reader cuts tokens from one byte span at a moving
 * offset; a token's bytes are views into that input. read_json builds Json from tokens, and skip
 * only walks past them. Both count nesting from level 1 and refuse any container at
 * kMsgpackMaxDepth or deeper. Failures come back as std::expected error strings; only the header
 * writers throw, when given a length the format cannot hold.
 */
#include "support/msgpack.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/internal_error.h"
#include "support/text.h"
#include "support/unexpected_text.h"

namespace varn {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kDepthLimit = "depth limit exceeded";
constexpr std::string_view kEndOfInput = "unexpected end of MessagePack input";
// The largest count or length any MessagePack header can hold, since its widest length field is 32
// bits.
constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();

template <typename T>
void put_big_endian(std::vector<uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  // The value is cast to unsigned so the shifts are defined for negatives: int16 -300 becomes
  // 0xfed4 and is written as fe d4.
  const auto bits = static_cast<U>(value);
  for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(bits >> shift));
  }
}

void put_unsigned(std::vector<uint8_t>& out, uint64_t value) {
  // For example, 300 does not fit in a byte and is written as cd 01 2c.
  if (value <= 0x7f) {
    out.push_back(static_cast<uint8_t>(value));
  } else if (value <= 0xff) {
    out.push_back(0xcc);
    out.push_back(static_cast<uint8_t>(value));
  } else if (value <= 0xffff) {
    out.push_back(0xcd);
    put_big_endian(out, static_cast<uint16_t>(value));
  } else if (value <= 0xffffffffu) {
    out.push_back(0xce);
    put_big_endian(out, static_cast<uint32_t>(value));
  } else {
    out.push_back(0xcf);
    put_big_endian(out, value);
  }
}

void put_signed(std::vector<uint8_t>& out, int64_t value) {
  // Non-negative values take the unsigned forms, so -1 is written as ff and -33 as d0 df.
  if (value >= 0) {
    put_unsigned(out, static_cast<uint64_t>(value));
  } else if (value >= -32) {
    out.push_back(static_cast<uint8_t>(value));  // negative fixint 0xe0..0xff
  } else if (value >= std::numeric_limits<int8_t>::min()) {
    out.push_back(0xd0);
    put_big_endian(out, static_cast<int8_t>(value));
  } else if (value >= std::numeric_limits<int16_t>::min()) {
    out.push_back(0xd1);
    put_big_endian(out, static_cast<int16_t>(value));
  } else if (value >= std::numeric_limits<int32_t>::min()) {
    out.push_back(0xd2);
    put_big_endian(out, static_cast<int32_t>(value));
  } else {
    out.push_back(0xd3);
    put_big_endian(out, value);
  }
}

// A length header in the smallest of the three forms: fix (marker | n below
// `fix_limit`), 16-bit or 32-bit. `m8` is the 8-bit form's marker, or 0 where
// the type has none (array, map).
void put_length(std::vector<uint8_t>& out, uint64_t n, uint8_t fix_marker, uint64_t fix_limit,
                uint8_t m8, uint8_t m16, uint8_t m32) {
  // For example, a 40-byte string is not below 32 and so is written as d9 28; an array of 20
  // elements has no 8-bit form and is written as dc 00 14.
  if (n < fix_limit) {
    out.push_back(static_cast<uint8_t>(fix_marker | n));
  } else if (m8 != 0 && n <= 0xff) {
    out.push_back(m8);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(m16);
    put_big_endian(out, static_cast<uint16_t>(n));
  } else {
    out.push_back(m32);
    put_big_endian(out, static_cast<uint32_t>(n));
  }
}

}  // namespace

void append_msgpack_map_header(std::vector<uint8_t>& out, std::size_t entries) {
  // Throws because the length is the caller's to check; append_msgpack checks first and returns a
  // Failure instead.
  if (entries > kMaxLength) throw InternalError("MessagePack map too long");
  put_length(out, entries, 0x80, 16, 0, 0xde, 0xdf);
}

void append_msgpack_array_header(std::vector<uint8_t>& out, std::size_t elements) {
  if (elements > kMaxLength) throw InternalError("MessagePack array too long");
  put_length(out, elements, 0x90, 16, 0, 0xdc, 0xdd);
}

void append_msgpack_string(std::vector<uint8_t>& out, std::string_view text) {
  if (text.size() > kMaxLength) throw InternalError("MessagePack string too long");
  put_length(out, text.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
  // The bytes are written as they are, with no check that they are valid UTF-8.
  out.insert(out.end(), text.begin(), text.end());
}

std::expected<void, std::string> append_msgpack(std::vector<uint8_t>& out, const Json& value,
                                                std::size_t level) {
  // When a Failure is returned, `out` keeps whatever was already appended before the failing
  // member.
  switch (value.type()) {
    case Json::value_t::null:
      out.push_back(0xc0);
      return {};
    case Json::value_t::boolean:
      out.push_back(value.get<bool>() ? 0xc3 : 0xc2);
      return {};
    case Json::value_t::number_unsigned:
      put_unsigned(out, value.get<uint64_t>());
      return {};
    case Json::value_t::number_integer:
      put_signed(out, value.get<int64_t>());
      return {};
    case Json::value_t::number_float:
      out.push_back(0xcb);
      // Every float is written in the 64-bit form, with the double's bits as they are.
      put_big_endian(out, std::bit_cast<uint64_t>(value.get<double>()));
      return {};
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Checked here so that an oversized string gives a Failure rather than the InternalError of
      // append_msgpack_string.
      if (text.size() > kMaxLength) return Failure(std::string("string too long for MessagePack"));
      append_msgpack_string(out, text);
      return {};
    }
    case Json::value_t::array: {
      // Only containers are checked against the depth limit, so a scalar may sit at any level.
      if (level >= kMsgpackMaxDepth) return Failure(std::string(kDepthLimit));
      if (value.size() > kMaxLength) return Failure(std::string("array too long for MessagePack"));
      append_msgpack_array_header(out, value.size());
      for (const auto& element : value) {
        if (auto written = append_msgpack(out, element, level + 1); !written) return written;
      }
      return {};
    }
    case Json::value_t::object: {
      if (level >= kMsgpackMaxDepth) return Failure(std::string(kDepthLimit));
      if (value.size() > kMaxLength) return Failure(std::string("map too long for MessagePack"));
      append_msgpack_map_header(out, value.size());
      // The object is a std::map: its walk is ascending byte order of keys.
      for (const auto& [key, member] : value.items()) {
        append_msgpack_string(out, key);
        if (auto written = append_msgpack(out, member, level + 1); !written) return written;
      }
      return {};
    }
    case Json::value_t::binary:
      return Failure(std::string("a binary value has no MessagePack form here"));
    case Json::value_t::discarded:
      break;
  }
  // The discarded case breaks out of the switch to reach this return.
  return Failure(std::string("a discarded value has no MessagePack form"));
}

std::expected<std::vector<uint8_t>, std::string> encode_msgpack(const Json& value) {
  std::vector<uint8_t> out;
  // The top value is at level 1, the same level at which decode_msgpack starts reading.
  if (auto written = append_msgpack(out, value, 1); !written) return Failure(std::move(written.error()));
  return out;
}

// ---------------------------------------------------------------------------
// Reading.

std::string describe_msgpack_token(const MsgpackToken& token) {
  // These words describe a token in error messages; a str whose bytes are not valid UTF-8 is
  // described as a byte array.
  switch (token.type) {
    case MsgpackType::nil: return "unit value";
    case MsgpackType::boolean: return describe_bool(token.boolean);
    case MsgpackType::unsigned_int: return describe_integer(token.unsigned_value);
    case MsgpackType::signed_int: return describe_integer(token.signed_value);
    case MsgpackType::float32:
    case MsgpackType::float64: return describe_float(token.float_value);
    case MsgpackType::str: {
      const std::string_view text(reinterpret_cast<const char*>(token.data.data()), token.data.size());
      return is_valid_utf8(text) ? describe_string(text) : "byte array";
    }
    case MsgpackType::bin: return "byte array";
    case MsgpackType::array: return "sequence";
    case MsgpackType::map: return "map";
    case MsgpackType::ext: break;
  }
  return "extension type";
}

std::expected<std::span<const uint8_t>, std::string> MsgpackReader::take(std::size_t count) {
  // Comparing with the bytes that remain avoids computing offset_ + count, which a huge count
  // would overflow; on failure the offset does not move.
  if (input_.size() - offset_ < count) return Failure(std::string(kEndOfInput));
  auto bytes = input_.subspan(offset_, count);
  offset_ += count;
  return bytes;
}

template <typename T>
std::expected<T, std::string> MsgpackReader::take_big_endian() {
  auto bytes = take(sizeof(T));
  if (!bytes) return Failure(std::move(bytes.error()));
  std::make_unsigned_t<T> bits = 0;
  // Signed widths are assembled as unsigned and then cast back, so bytes ff 38 read as int16 give
  // -200.
  for (const uint8_t byte : *bytes) bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | byte);
  return static_cast<T>(bits);
}

std::expected<uint64_t, std::string> MsgpackReader::take_unsigned(std::size_t width) {
  switch (width) {
    case 1: return take_big_endian<uint8_t>();
    case 2: return take_big_endian<uint16_t>();
    case 4: return take_big_endian<uint32_t>();
    default: return take_big_endian<uint64_t>();
  }
}

std::expected<int64_t, std::string> MsgpackReader::take_signed(std::size_t width) {
  switch (width) {
    case 1: return take_big_endian<int8_t>();
    case 2: return take_big_endian<int16_t>();
    case 4: return take_big_endian<int32_t>();
    default: return take_big_endian<int64_t>();
  }
}

std::expected<MsgpackToken, std::string> MsgpackReader::body_token(MsgpackType type, uint64_t length) {
  // The token's data is a view into the input, so it stays valid only while the input does.
  auto bytes = take(length);
  if (!bytes) return Failure(std::move(bytes.error()));
  MsgpackToken token;
  token.type = type;
  token.length = length;
  token.data = *bytes;
  return token;
}

std::expected<MsgpackToken, std::string> MsgpackReader::ext_token(uint64_t length) {
  // An ext token has a type byte between its length and its body.
  auto ext_type = take_big_endian<int8_t>();
  if (!ext_type) return Failure(std::move(ext_type.error()));
  auto token = body_token(MsgpackType::ext, length);
  if (token) token->ext_type = *ext_type;
  return token;
}

std::expected<MsgpackToken, std::string> MsgpackReader::container_token(MsgpackType type, uint64_t count) {
  // At least one byte must remain per element (two per entry), so a forged
  // count fails at once instead of after a long walk.
  const uint64_t per_item = type == MsgpackType::map ? 2 : 1;
  // Dividing instead of multiplying avoids overflow; a fixmap of 15 entries with 20 bytes left
  // fails, since 15 exceeds 10.
  if (count > (input_.size() - offset_) / per_item) return Failure(std::string(kEndOfInput));
  MsgpackToken token;
  token.type = type;
  token.length = count;
  return token;
}

std::expected<MsgpackToken, std::string> MsgpackReader::sized_token(MsgpackType type, std::size_t width) {
  auto length = take_unsigned(width);
  if (!length) return Failure(std::move(length.error()));
  switch (type) {
    case MsgpackType::ext: return ext_token(*length);
    case MsgpackType::array:
    case MsgpackType::map: return container_token(type, *length);
    default: return body_token(type, *length);
  }
}

namespace {

// In a family of markers that differ only in the width of what follows, the
// i-th marker after `first` carries 2^i bytes.
constexpr std::size_t width_in_family(uint8_t marker, uint8_t first) { return std::size_t{1} << (marker - first); }

MsgpackToken unsigned_token(uint64_t value) {
  MsgpackToken token;
  token.type = MsgpackType::unsigned_int;
  token.unsigned_value = value;
  return token;
}

MsgpackToken signed_token(int64_t value) {
  MsgpackToken token;
  token.type = MsgpackType::signed_int;
  token.signed_value = value;
  return token;
}

}  // namespace

std::expected<MsgpackToken, std::string> MsgpackReader::number_token(uint8_t marker) {
  if (marker == 0xca || marker == 0xcb) {
    const bool single = marker == 0xca;
    // Float bits are read as an unsigned value of the float's width and then reinterpreted.
    auto bits = take_unsigned(single ? 4 : 8);
    if (!bits) return Failure(std::move(bits.error()));
    MsgpackToken token;
    token.type = single ? MsgpackType::float32 : MsgpackType::float64;
    token.float_value = single ? std::bit_cast<float>(static_cast<uint32_t>(*bits)) : std::bit_cast<double>(*bits);
    return token;
  }
  // Reached only for markers 0xcc to 0xd3, so this branch covers 0xcc to 0xcf, whose widths are 1,
  // 2, 4 and 8.
  if (marker <= 0xcf) {
    auto value = take_unsigned(width_in_family(marker, 0xcc));
    if (!value) return Failure(std::move(value.error()));
    return unsigned_token(*value);
  }
  // Markers 0xd0 to 0xd3, for example 0xd2 with a 4-byte value.
  auto value = take_signed(width_in_family(marker, 0xd0));
  if (!value) return Failure(std::move(value.error()));
  return signed_token(*value);
}

std::expected<MsgpackToken, std::string> MsgpackReader::next_token() {
  auto marker_bytes = take(1);
  if (!marker_bytes) return Failure(std::move(marker_bytes.error()));
  const uint8_t marker = (*marker_bytes)[0];

  // The fix forms carry their value or length in the marker itself.
  if (marker <= 0x7f) return unsigned_token(marker);
  // Markers e0 to ff are the integers -32 to -1.
  if (marker >= 0xe0) return signed_token(static_cast<int8_t>(marker));
  // For example 0x83 is a map of 3 entries, 0x93 an array of 3, and 0xa5 a string of 5 bytes.
  if ((marker & 0xf0) == 0x80) return container_token(MsgpackType::map, marker & 0x0f);
  if ((marker & 0xf0) == 0x90) return container_token(MsgpackType::array, marker & 0x0f);
  if ((marker & 0xe0) == 0xa0) return body_token(MsgpackType::str, marker & 0x1f);

  // The other forms: a value or length of the width the marker names.
  switch (marker) {
    case 0xc0:
      return MsgpackToken{};  // nil
    case 0xc2:
    case 0xc3: {
      MsgpackToken token;
      token.type = MsgpackType::boolean;
      token.boolean = marker == 0xc3;
      return token;
    }
    case 0xc4:
    case 0xc5:
    case 0xc6:
      // Markers c4 to c6 carry a length of 1, 2 or 4 bytes.
      return sized_token(MsgpackType::bin, width_in_family(marker, 0xc4));
    case 0xc7:
    case 0xc8:
    case 0xc9:
      return sized_token(MsgpackType::ext, width_in_family(marker, 0xc7));
    case 0xca:
    case 0xcb:
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return number_token(marker);
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // Markers d4 to d8 have bodies of 1, 2, 4, 8 and 16 bytes.
      return ext_token(width_in_family(marker, 0xd4));  // fixext: the width is the body's length
    case 0xd9:
    case 0xda:
    case 0xdb:
      return sized_token(MsgpackType::str, width_in_family(marker, 0xd9));
    case 0xdc:
    case 0xdd:
      // Arrays and maps have no 8-bit form, so their widths are given directly.
      return sized_token(MsgpackType::array, marker == 0xdc ? 2 : 4);
    case 0xde:
    case 0xdf:
      return sized_token(MsgpackType::map, marker == 0xde ? 2 : 4);
    default:
      break;
  }
  // Every other marker has a case above, so only 0xc1 gets here.
  return Failure(fmt::format("invalid MessagePack marker 0x{:02x}", marker));
}

std::expected<Json, std::string> MsgpackReader::read_json(std::size_t level) {
  auto token = next_token();
  if (!token) return Failure(std::move(token.error()));
  return read_json_from(*token, level);
}

std::expected<Json, std::string> MsgpackReader::read_json_from(const MsgpackToken& token,
                                                               std::size_t level) {
  switch (token.type) {
    case MsgpackType::nil:
      return Json(nullptr);
    case MsgpackType::boolean:
      return Json(token.boolean);
    case MsgpackType::unsigned_int:
      return Json(token.unsigned_value);
    case MsgpackType::signed_int:
      // Non-negative numbers are unsigned in the JSON value model.
      if (token.signed_value >= 0) return Json(static_cast<uint64_t>(token.signed_value));
      return Json(token.signed_value);
    case MsgpackType::float32:
    case MsgpackType::float64:
      // NaN and the infinities become null.
      return std::isfinite(token.float_value) ? Json(token.float_value) : Json(nullptr);
    case MsgpackType::str: {
      std::string text(reinterpret_cast<const char*>(token.data.data()), token.data.size());
      if (!is_valid_utf8(text)) return Failure(std::string("invalid UTF-8 in MessagePack string"));
      return Json(std::move(text));
    }
    case MsgpackType::array: {
      // This is the same limit and level count as the encoder, so any nesting append_msgpack
      // writes can be read back.
      if (level >= kMsgpackMaxDepth) return Failure(std::string(kDepthLimit));
      Json array = Json::array();
      // container_token has already checked that enough bytes remain for this count.
      for (uint64_t i = 0; i < token.length; ++i) {
        auto element = read_json(level + 1);
        if (!element) return element;
        array.push_back(std::move(*element));
      }
      return array;
    }
    case MsgpackType::map: {
      if (level >= kMsgpackMaxDepth) return Failure(std::string(kDepthLimit));
      Json object = Json::object();
      for (uint64_t i = 0; i < token.length; ++i) {
        auto key = next_token();
        if (!key) return Failure(std::move(key.error()));
        // Keys must be strings; any other key fails the whole read.
        if (key->type != MsgpackType::str) {
          return Failure(fmt::format("invalid type: {}, expected a string", describe_msgpack_token(*key)));
        }
        std::string name(reinterpret_cast<const char*>(key->data.data()), key->data.size());
        if (!is_valid_utf8(name)) return Failure(std::string("invalid UTF-8 in MessagePack string"));
        auto member = read_json(level + 1);
        if (!member) return member;
        // A repeated key replaces the value read earlier, so the object holds it once.
        object[std::move(name)] = std::move(*member);
      }
      return object;
    }
    case MsgpackType::bin:
    case MsgpackType::ext:
      break;
  }
  // bin and ext tokens have no Json form and are refused.
  return Failure(fmt::format("invalid type: {}, expected any valid JSON value", describe_msgpack_token(token)));
}

std::expected<void, std::string> MsgpackReader::skip(std::size_t level) {
  auto token = next_token();
  if (!token) return Failure(std::move(token.error()));
  return skip_from(*token, level);
}

std::expected<void, std::string> MsgpackReader::skip_from(const MsgpackToken& token, std::size_t level) {
  // Scalar tokens need nothing more, because next_token already consumed their bytes; skipping
  // does not check UTF-8.
  if (token.type != MsgpackType::array && token.type != MsgpackType::map) return {};
  if (level >= kMsgpackMaxDepth) return Failure(std::string(kDepthLimit));
  // Each map entry is two items, a key and a value; a length of at most 2^32 - 1 doubled still
  // fits.
  const uint64_t items = token.type == MsgpackType::map ? token.length * 2 : token.length;
  for (uint64_t i = 0; i < items; ++i) {
    if (auto skipped = skip(level + 1); !skipped) return skipped;
  }
  return {};
}

std::expected<Json, std::string> decode_msgpack(std::span<const uint8_t> input) {
  MsgpackReader reader(input);
  auto value = reader.read_json(1);
  if (!value) return value;
  if (!reader.at_end()) {
    // For example, a 3-byte input whose value takes 1 byte fails with "2 bytes after the
    // MessagePack value".
    return Failure(fmt::format("{} bytes after the MessagePack value", input.size() - reader.offset()));
  }
  return value;
}

}  // namespace varn
