// The engine's emitters of live-feed events. Each takes the engine, the
// call's trace id, the target and the event's own fields; without an event
// sink it returns at once and builds nothing, otherwise it copies the texts,
// stamps the event with ms = Engine::clock_ms and hands it to the sink.
// Callers emit only with no engine lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/events/trace_ref.h"
#include "records/call_outcome.h"
#include "records/error_code.h"

namespace varn {

class Engine;

// call_start {call, target, op}; gives the call's TraceRef (the line's seq),
// none without a sink.
std::optional<TraceRef> emit_call_start(const Engine& engine, std::string_view call,
                                        std::string_view target, std::string_view op);

void emit_attempt_start(const Engine& engine, std::string_view call, std::string_view target,
                        std::uint32_t attempt);

void emit_attempt_error(const Engine& engine, std::string_view call, std::string_view target,
                        std::uint32_t attempt, ErrorClass error_class,
                        std::optional<std::uint16_t> http_status);

void emit_backoff(const Engine& engine, std::string_view call, std::string_view target,
                  std::uint32_t attempt, std::uint64_t wait_ms);

void emit_throttle(const Engine& engine, std::string_view call, std::string_view target,
                   std::uint64_t wait_ms);

// call_end {call, target, result, code (absent without an error), attempts}
// from the finished outcome.
void emit_call_end(const Engine& engine, std::string_view target, const CallOutcome& outcome);

}  // namespace varn
