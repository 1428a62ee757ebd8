/*
 * Wraps step values in envelopes tagged with the step schema and reads them back. Reading falls
 * back to the first bare MessagePack value when the bytes are not a step envelope.
 * idempotency_key_payload builds the one-member object that read_idempotency_key reads back.
 */
#include "flows/step_payload.h"

#include "engine/payload_envelope.h"
#include "support/msgpack.h"

namespace varn {

namespace {
constexpr std::string_view kIdempotencyKeyMember = "idempotency_key";
}  // namespace

std::expected<JournalBytes, std::string> encode_step_payload(const Json& value) {
  return encode_payload_envelope(kStepPayloadSchema, value);
}

std::optional<Json> decode_payload(std::span<const uint8_t> bytes) {
  // An envelope whose schema is not the step schema is not unwrapped here; the bare read below
  // then gives it back whole.
  if (auto envelope = read_payload_envelope(bytes, kStepPayloadStruct);
      envelope && envelope->schema == kStepPayloadSchema) {
    return std::move(envelope->payload);
  }
  MsgpackReader bare(bytes);
  if (auto value = bare.read_json(1)) return std::move(*value);
  return std::nullopt;
}

std::optional<std::string> read_idempotency_key(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto member = value.find(kIdempotencyKeyMember);
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

Json idempotency_key_payload(std::string_view key) {
  Json object = Json::object();
  object[std::string(kIdempotencyKeyMember)] = std::string(key);
  return object;
}

}  // namespace varn
