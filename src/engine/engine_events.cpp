/*
 * Defines one emitter for each step of a call's life: the start, each attempt and its error, a
 * backoff or throttle wait, and the end. Each one turns its arguments into the matching event
 * record for the engine's sink. Only emit_call_start returns something: the sequence number the
 * sink gives its line, which the sink turns into a TraceRef the caller can cite later. The end
 * event takes its trace id, result and attempt count from the finished CallOutcome instead of from
 * its arguments.
 */
#include "engine/engine_events.h"

#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/events/live_event.h"

namespace varn {

std::optional<TraceRef> emit_call_start(const Engine& engine, std::string_view call,
                                        std::string_view target, std::string_view op) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return std::nullopt;
  // emit returns the seq given to this line, and that seq is what trace_ref turns into the call's
  // reference.
  const std::uint64_t seq = sink->emit(
      engine.clock_ms(), event::CallStart{std::string(call), std::string(target), std::string(op)});
  return sink->trace_ref(seq);
}

void emit_attempt_start(const Engine& engine, std::string_view call, std::string_view target,
                        std::uint32_t attempt) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return;
  sink->emit(engine.clock_ms(), event::AttemptStart{std::string(call), std::string(target), attempt});
}

void emit_attempt_error(const Engine& engine, std::string_view call, std::string_view target,
                        std::uint32_t attempt, ErrorClass error_class,
                        std::optional<std::uint16_t> http_status) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return;
  // The error class goes out as its name text, not as the enum value; http_status stays absent
  // when the caller passes none.
  sink->emit(engine.clock_ms(),
             event::AttemptError{std::string(call), std::string(target), attempt,
                                 std::string(error_class_name(error_class)), http_status});
}

void emit_backoff(const Engine& engine, std::string_view call, std::string_view target,
                  std::uint32_t attempt, std::uint64_t wait_ms) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return;
  sink->emit(engine.clock_ms(), event::Backoff{std::string(call), std::string(target), attempt, wait_ms});
}

void emit_throttle(const Engine& engine, std::string_view call, std::string_view target,
                   std::uint64_t wait_ms) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return;
  sink->emit(engine.clock_ms(), event::Throttle{std::string(call), std::string(target), wait_ms});
}

void emit_call_end(const Engine& engine, std::string_view target, const CallOutcome& outcome) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return;
  std::optional<std::string> code;
  if (outcome.error) code.emplace(error_code_text(outcome.error->code));
  sink->emit(engine.clock_ms(), event::CallEnd{outcome.trace_id, std::string(target), outcome.result,
                                               std::move(code), outcome.attempts});
}

}  // namespace varn
