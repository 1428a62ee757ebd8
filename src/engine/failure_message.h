// The failure texts that the engine builds for a call: the attempt loop's
// final error (final_failure_message) and the trace hint that every such
// text, and the layer chain's own failures, end with (append_trace_hint).
// Pure functions; the op and the effect's message are always arguments of
// the templates, never templates themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/events/trace_ref.h"
#include "records/attempt_result.h"
#include "records/call_outcome.h"
#include "records/error_code.h"
#include "records/request.h"

namespace varn {

// `message` with " trace: varn trace {run}#{seq}" appended, after a "."
// unless it already ends in one; unchanged without a trace.
std::string append_trace_hint(std::string message, const std::optional<TraceRef>& trace);

// The call's error after attempt `attempt` of `attempts` failed with `last`
// and the loop decided `code` (VARN-E010, E014 or E015). A timed-out attempt
// turns E010 and E015 into E011. The text begins with the request's op, loses
// its trailing white space and gets the trace hint; class, status and
// `original` are the last attempt's.
CallError final_failure_message(const Request& request, const std::optional<TraceRef>& trace,
                                std::uint32_t attempt, std::uint32_t attempts, bool timed_out,
                                ErrorCode code, AttemptError last);

}  // namespace varn
