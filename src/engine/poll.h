// Polling: which calls are polled (is_poll_eligible) and how a poll cycle's
// ok payload is judged against the poll policy's `until` (judge_poll_response).
// Pure functions; the poll loop itself is a step of the layer chain.
#pragma once

#include <cstdint>

#include "policy/policy.h"
#include "records/request.h"
#include "support/json.h"

namespace varn {

enum class PollVerdict : std::uint8_t { terminal, not_terminal, not_judgeable };

// True for an idempotent request whose op begins "GET " or "HEAD " (exact
// bytes).
bool is_poll_eligible(const Request& request) noexcept;

// The verdict on `payload`: a non-empty object, judged itself or, when it has
// "body_b64", through that member's standard base64 decoded and parsed as a
// JSON object; a response record ("status" and "headers") without a body is
// not judgeable. The member named until.field, at the top level only, is
// terminal when it is a string equal to one of until.terminal, not terminal
// when it holds anything else, and not judgeable when absent. Never copies
// the payload.
PollVerdict judge_poll_response(const PollUntil& until, const Json& payload);

}  // namespace varn
