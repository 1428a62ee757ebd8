/*
 * Writes and reads the schema/payload envelope over the MessagePack helpers. The reader takes the
 * first token and branches on it: a map is matched key by key to the two fields, with the rest
 * skipped and duplicates or absences rejected; an array is read by position. The schema must be
 * valid UTF-8 text and the payload is read as JSON one nesting level below the envelope. Each
 * failure returns a fixed text carrying the caller's struct name, and reading stops at the first
 * failure.
 */
#include "engine/payload_envelope.h"

#include <optional>

#include <fmt/format.h>

#include "support/msgpack.h"
#include "support/text.h"

namespace varn {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kSchemaField = "schema";
constexpr std::string_view kPayloadField = "payload";

// Containers inside the payload sit one level below the envelope's own.
constexpr std::size_t kPayloadLevel = 2;

enum class Field { schema, payload, ignored };

// A view over the token's bytes, with no copy and no UTF-8 check.
std::string_view token_text(const MsgpackToken& token) {
  return {reinterpret_cast<const char*>(token.data.data()), token.data.size()};
}

// Which field a map key names: a str key by its text (other texts and
// non-UTF-8 keys are skipped), an integer key >= 0 of either MessagePack
// family by its position (0 schema, 1 payload, others skipped).
std::expected<Field, std::string> field_of_key(const MsgpackToken& key) {
  // Position 0 is schema, 1 payload, and any larger index, e.g. 5, is skipped with its value.
  const auto by_index = [](uint64_t index) {
    return index == 0 ? Field::schema : index == 1 ? Field::payload : Field::ignored;
  };
  switch (key.type) {
    case MsgpackType::str: {
      const std::string_view name = token_text(key);
      // The comparison is bytewise, so a key that is not valid UTF-8 can never match and is
      // skipped.
      if (name == kSchemaField) return Field::schema;
      if (name == kPayloadField) return Field::payload;
      return Field::ignored;
    }
    case MsgpackType::unsigned_int:
      return by_index(key.unsigned_value);
    case MsgpackType::signed_int:
      // A negative key such as -1 breaks out to the field-identifier failure below, as do nil, bin
      // and container keys.
      if (key.signed_value >= 0) return by_index(static_cast<uint64_t>(key.signed_value));
      break;
    default:
      break;
  }
  return Failure(fmt::format("invalid type: {}, expected field identifier", describe_msgpack_token(key)));
}

std::expected<std::string, std::string> read_schema(MsgpackReader& reader) {
  auto token = reader.next_token();
  if (!token) return Failure(std::move(token.error()));
  if (token->type == MsgpackType::str) {
    const std::string_view text = token_text(*token);
    // Invalid UTF-8 in a str is reported with the same "byte array" text as a bin value.
    if (is_valid_utf8(text)) return std::string(text);
    return Failure(std::string("invalid value: byte array, expected a string"));
  }
  if (token->type == MsgpackType::bin) return Failure(std::string("invalid value: byte array, expected a string"));
  return Failure(fmt::format("invalid type: {}, expected a string", describe_msgpack_token(*token)));
}

std::expected<PayloadEnvelope, std::string> read_map_form(MsgpackReader& reader, uint64_t entries) {
  std::optional<std::string> schema;
  std::optional<Json> payload;
  // Each pass consumes exactly one key and its value, so `entries` comes straight from the map
  // header.
  for (uint64_t i = 0; i < entries; ++i) {
    auto key = reader.next_token();
    if (!key) return Failure(std::move(key.error()));
    auto field = field_of_key(*key);
    if (!field) return Failure(std::move(field.error()));
    switch (*field) {
      case Field::schema: {
        // The duplicate is rejected before its value is read, so a second "schema" fails even when
        // its value is malformed.
        if (schema) return Failure(fmt::format("duplicate field `{}`", kSchemaField));
        auto text = read_schema(reader);
        if (!text) return Failure(std::move(text.error()));
        schema = std::move(*text);
        break;
      }
      case Field::payload: {
        if (payload) return Failure(fmt::format("duplicate field `{}`", kPayloadField));
        auto value = reader.read_json(kPayloadLevel);
        if (!value) return Failure(std::move(value.error()));
        payload = std::move(*value);
        break;
      }
      case Field::ignored:
        // Skipping at the payload level keeps the reader positioned on the next key.
        if (auto skipped = reader.skip(kPayloadLevel); !skipped) return Failure(std::move(skipped.error()));
        break;
    }
  }
  // Schema is checked first, so an empty map reports the missing schema.
  if (!schema) return Failure(fmt::format("missing field `{}`", kSchemaField));
  if (!payload) return Failure(fmt::format("missing field `{}`", kPayloadField));
  return PayloadEnvelope{std::move(*schema), std::move(*payload)};
}

// The elements present are read first; the length is judged after them.
std::expected<PayloadEnvelope, std::string> read_array_form(MsgpackReader& reader, uint64_t elements,
                                                            std::string_view struct_name) {
  // Zero and one elements share this text, both quoting the header's count.
  const auto too_short = [&] {
    return Failure(fmt::format("invalid length {}, expected struct {} with 2 elements", elements, struct_name));
  };
  if (elements == 0) return too_short();
  auto schema = read_schema(reader);
  if (!schema) return Failure(std::move(schema.error()));
  // With one element the schema is still read first, so a bad tag reports its own error rather
  // than the length.
  if (elements == 1) return too_short();
  auto payload = reader.read_json(kPayloadLevel);
  if (!payload) return Failure(std::move(payload.error()));
  // A third element is never read; [tag, payload, x] fails with this text only after both valid
  // elements.
  if (elements > 2) return Failure(std::string("array had incorrect length, expected 2"));
  return PayloadEnvelope{std::move(*schema), std::move(*payload)};
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode_payload_envelope(std::string_view schema,
                                                                         const Json& payload) {
  std::vector<uint8_t> out;
  // The map header of 2 is followed by the pairs, schema first, in the order the reader's map form
  // accepts in any order.
  append_msgpack_map_header(out, 2);
  append_msgpack_string(out, kSchemaField);
  append_msgpack_string(out, schema);
  append_msgpack_string(out, kPayloadField);
  // Only the payload can fail to encode; level 2 counts the envelope's map as level 1.
  if (auto written = append_msgpack(out, payload, kPayloadLevel); !written) {
    return Failure(std::move(written.error()));
  }
  return out;
}

std::expected<PayloadEnvelope, std::string> read_payload_envelope(std::span<const uint8_t> bytes,
                                                                  std::string_view struct_name) {
  // Reading starts at byte 0, and nothing checks the bytes after the envelope.
  MsgpackReader reader(bytes);
  auto token = reader.next_token();
  if (!token) return Failure(std::move(token.error()));
  switch (token->type) {
    case MsgpackType::map:
      // For a map, `length` is the number of key/value pairs.
      return read_map_form(reader, token->length);
    case MsgpackType::array:
      return read_array_form(reader, token->length, struct_name);
    default:
      // Any other first token, e.g. the integer 5, fails here with the caller's struct name.
      return Failure(
          fmt::format("invalid type: {}, expected struct {}", describe_msgpack_token(*token), struct_name));
  }
}

}  // namespace varn
