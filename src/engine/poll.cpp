/*
 * Decides which requests may be polled and judges one poll payload. The payload is read as it is,
 * or, when it carries body_b64, that body is decoded and parsed first. Either way, one top-level
 * field is checked against the terminal values. None of these steps keeps state, so calls can come
 * in any order.
 */
#include "engine/poll.h"

#include <algorithm>

#include "support/base64.h"

namespace varn {

namespace {

PollVerdict judge_object(const PollUntil& until, const Json::object_t& object) {
  const auto it = object.find(until.field);
  if (it == object.end()) return PollVerdict::not_judgeable;
  // A field that is present but is not a string is never terminal, even when its printed form
  // equals a terminal value.
  if (!it->second.is_string()) return PollVerdict::not_terminal;
  const auto& value = it->second.get_ref<const std::string&>();
  const bool terminal = std::find(until.terminal.begin(), until.terminal.end(), value) != until.terminal.end();
  return terminal ? PollVerdict::terminal : PollVerdict::not_terminal;
}

}  // namespace

bool is_poll_eligible(const Request& request) noexcept {
  return request.idempotent && (request.op.starts_with("GET ") || request.op.starts_with("HEAD "));
}

PollVerdict judge_poll_response(const PollUntil& until, const Json& payload) {
  if (!payload.is_object() || payload.empty()) return PollVerdict::not_judgeable;
  const auto& object = payload.get_ref<const Json::object_t&>();
  if (const auto body = object.find("body_b64"); body != object.end()) {
    if (!body->second.is_string()) return PollVerdict::not_judgeable;
    const auto bytes = base64_decode(body->second.get_ref<const std::string&>());
    if (!bytes) return PollVerdict::not_judgeable;
    // Exceptions off: a body that is not JSON gives a discarded value.
    const Json document = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!document.is_object()) return PollVerdict::not_judgeable;
    return judge_object(until, document.get_ref<const Json::object_t&>());
  }
  // A response record without body_b64 has no body to judge, so its own status member is not
  // tested against `until`.
  if (object.contains("status") && object.contains("headers")) return PollVerdict::not_judgeable;
  return judge_object(until, object);
}

}  // namespace varn
