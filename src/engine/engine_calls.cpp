// The layer chain of one call: execute, the poll loop and the attempt loop.
// The layers with per-target state (caches, rate limit, breaker, accounting)
// are in engine_layers.cpp.
//
// A call is one coroutine (run_call) and, per attempt, the effect's own:
// every coroutine frame is an allocation, so the chain, the poll loop and
// the attempt loop share one frame, and every step between two suspension
// points is a plain function (begin_call, start_attempt,
// after_failed_attempt, poll_again and the layers, with the steps that
// gather them: refuse_envelope_version, cache_lookup and finish_attempts). No engine lock is held
// across a co_await or an event emission.
#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "engine/attempts.h"
#include "engine/engine.h"
#include "engine/engine_events.h"
#include "engine/failure_message.h"
#include "engine/poll.h"
#include "runtime/deadline.h"
#include "runtime/sleep.h"
#include "support/log.h"

namespace varn {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The failure of an attempt that the call's deadline cut off.
AttemptError no_response_within(DurationMs timeout) {
  return AttemptError{ErrorClass::timeout, std::nullopt, std::nullopt,
                      fmt::format("no response within {}ms", timeout), std::nullopt};
}

// Records a failed attempt on its "varn.attempt" span: result, class and the
// HTTP status when there is one. Nothing on an inert span.
void record_failed_attempt_span(log::Span& span, const AttemptError& failed) {
  if (!span.is_open()) return;
  span.record("result", "error");
  span.record("class", error_class_name(failed.error_class));
  if (failed.http_status) span.record("http_status", *failed.http_status);
}

}  // namespace

Task<CallOutcome> Engine::execute(Request request, Effect& effect) {
  return run_call(std::move(request), effect, true);
}

Task<CallOutcome> Engine::run_layer_chain(const Request& request, Effect& effect) {
  return run_call(request, effect, false);
}

// execute and run_layer_chain: `whole_call` adds the call span around the
// chain and call_end after it.
Task<CallOutcome> Engine::run_call(Request request, Effect& effect, bool whole_call) {
  log::Span span = whole_call && log::enabled(log::Level::info)
                       ? log::Span(log::Level::info, kEngineLogTarget, "varn.call",
                                   {{"target", request.target}, {"op", request.op}})
                       : log::Span();

  // 1. Count the call; 2. call_start.
  BegunCall call = begin_call(request.target);
  CallOutcome& outcome = call.outcome;
  TargetEntry& entry = *call.entry;
  const std::optional<TraceRef> trace = emit_call_start(*this, outcome.trace_id, request.target, request.op);

  if (request.v != 1) {
    // 3. Envelope version: refused before the policy is read.
    refuse_envelope_version(entry, request.v, outcome);
  } else {
    // 4. The effective policy, taken with the count.
    const EffectivePolicy& policy = *call.policy;
    // One clock reading serves every layer until the first suspension; a
    // target without caches, rate and breaker needs none.
    Instant now = policy.cache || policy.rate || policy.breaker ? runtime_now() : Instant();

    // 5. The response caches: a hit ends the call.
    const CachePlan plan = plan_cache(request.target, policy.cache, request);
    if (cache_lookup(plan, request.target, entry, outcome, now)) {
      if (whole_call) end_call(span, request.target, outcome);
      co_return std::move(outcome);
    }

    // 6. The rate limit.
    if (policy.rate) {
      if (const std::uint64_t wait = throttle_wait(entry, *policy.rate, outcome, clock_ms_at(now)); wait != 0) {
        co_await sleep_for(duration_from_ms(wait));
        now = runtime_now();
      }
    }

    // 7. The breaker: a rejection ends the call.
    const BreakerAdmission admission =
        admit_breaker(entry, policy.breaker ? &*policy.breaker : nullptr, outcome, trace, now);
    if (admission == BreakerAdmission::rejected) {
      if (whole_call) end_call(span, request.target, outcome);
      co_return std::move(outcome);
    }

    // 8. The retry policy in force.
    const RetryPolicy& retry = policy.retry ? *policy.retry : default_retry_policy();

    // 9. The attempts; with polling, one run of them per poll cycle. A
    // synchronous effect completes in its first step and can never be cut
    // off, so it gets no deadline (and no timer) at all.
    const bool polling = policy.poll && is_poll_eligible(request);
    const Instant poll_start = polling ? runtime_now() : Instant();
    const bool deadline_armed = request.idempotent && policy.timeout && !effect.is_synchronous();
    AttemptsResult result;
    for (;;) {
      for (std::uint32_t n = 1;; ++n) {
        if (n > retry.attempts) {
          throw InternalError("internal error: entered unreachable code: loop always returns by the final attempt");
        }
        start_attempt(request, outcome, entry, n);
        VARN_SPAN(attempt_span, log::Level::debug, kEngineLogTarget, "varn.attempt", {"attempt", n});
        AttemptResult attempt;
        bool timed_out = false;
        if (deadline_armed) {
          auto bounded = co_await with_deadline(duration_from_ms(*policy.timeout), effect.run_attempt(n));
          if (bounded) {
            attempt = std::move(*bounded);
          } else {
            timed_out = true;
            attempt = no_response_within(*policy.timeout);
          }
        } else {
          attempt = co_await effect.run_attempt(n);
        }
        if (auto* ok = std::get_if<AttemptOk>(&attempt)) {
          attempt_span.record("result", "ok");
          result = std::move(ok->payload);
          break;
        }
        AttemptError& failed = std::get<AttemptError>(attempt);
        record_failed_attempt_span(attempt_span, failed);
        auto next = after_failed_attempt(request, retry, outcome, entry, trace, n, timed_out, std::move(failed));
        if (auto* error = std::get_if<CallError>(&next)) {
          result = std::unexpected(std::move(*error));
          break;
        }
        const std::uint64_t wait = std::get<std::uint64_t>(next);
        attempt_span.record("wait_ms", wait);
        co_await sleep_for(duration_from_ms(wait));
      }
      if (!polling || !poll_again(request, *policy.poll, poll_start, trace, result)) break;
      co_await sleep_for(duration_from_ms(policy.poll->interval));
    }

    // 10. Accounting; 11. the persistent cache store.
    finish_attempts(entry, request.target, policy, admission, plan, std::move(result), outcome);
  }

  if (whole_call) end_call(span, request.target, outcome);
  co_return std::move(outcome);
}

void Engine::refuse_envelope_version(TargetEntry& entry, std::uint32_t v, CallOutcome& outcome) {
  outcome.error = CallError{ErrorCode::E004, ErrorClass::other, std::nullopt,
                            fmt::format("unsupported envelope version {}", v), std::nullopt};
  auto state = entry.lock();
  ++state->stats.failures;
}

bool Engine::cache_lookup(const CachePlan& plan, std::string_view target, TargetEntry& entry, CallOutcome& outcome,
                          Instant now) {
  if (const auto* memory = std::get_if<MemoryCachePlan>(&plan)) {
    const bool hit = memory_cache_lookup(entry, memory->args_hash, outcome, now);
    emit_cache_event(outcome, target, event::CacheScope::memory, hit);
    return hit;
  }
  if (const auto* persistent = std::get_if<PersistentCachePlan>(&plan)) {
    const bool hit = persistent_cache_lookup(entry, persistent->key, outcome, now);
    emit_cache_event(outcome, target, event::CacheScope::persistent, hit);
    return hit;
  }
  return false;
}

void Engine::finish_attempts(TargetEntry& entry, std::string_view target, const EffectivePolicy& policy,
                             BreakerAdmission admission, const CachePlan& plan, AttemptsResult&& result,
                             CallOutcome& outcome) {
  record_outcome(entry, policy, admission, plan, std::move(result), outcome);
  if (const auto* persistent = std::get_if<PersistentCachePlan>(&plan);
      persistent != nullptr && outcome.is_ok() && outcome.payload) {
    persistent_cache_store(target, persistent->key, *outcome.payload, persistent->ttl_ms);
  }
}

void Engine::end_call(log::Span& span, std::string_view target, const CallOutcome& outcome) {
  record_call_span(span, outcome);
  emit_call_end(*this, target, outcome);
}

void record_call_span(log::Span& span, const CallOutcome& outcome) {
  if (!span.is_open()) return;
  span.record("trace_id", outcome.trace_id);
  span.record("result", outcome.result);
  if (outcome.error) span.record("error_code", error_code_text(outcome.error->code));
  span.record("attempts", outcome.attempts);
  span.record("from_cache", outcome.from_cache);
  span.record("throttled", outcome.throttled);
  span.record("breaker", breaker_state_name(outcome.breaker));
}

void Engine::start_attempt(const Request& request, CallOutcome& outcome, TargetEntry& entry, std::uint32_t n) {
  count_attempt(outcome);
  {
    auto state = entry.lock();
    ++state->stats.attempts;
  }
  emit_attempt_start(*this, outcome.trace_id, request.target, n);
}

std::variant<CallError, std::uint64_t> Engine::after_failed_attempt(const Request& request, const RetryPolicy& retry,
                                                                    CallOutcome& outcome, TargetEntry& entry,
                                                                    const std::optional<TraceRef>& trace,
                                                                    std::uint32_t n, bool timed_out,
                                                                    AttemptError error) {
  emit_attempt_error(*this, outcome.trace_id, request.target, n, error.error_class, error.http_status);
  if (auto code = decide_after_failure(retry, n, request.idempotent, error)) {
    return final_failure_message(request, trace, n, retry.attempts, timed_out, *code, std::move(error));
  }
  const std::uint64_t wait = backoff_wait(retry, n, error.retry_after_ms);
  outcome.waits_ms.push_back(wait);
  {
    auto state = entry.lock();
    ++state->stats.retries;
  }
  emit_backoff(*this, outcome.trace_id, request.target, n, wait);
  return wait;
}

bool Engine::poll_again(const Request& request, const PollPolicy& poll, Instant poll_start,
                        const std::optional<TraceRef>& trace, AttemptsResult& result) {
  if (!result) return false;  // a failed cycle ends the call with its own error, unjudged
  switch (judge_poll_response(poll.until, *result)) {
    case PollVerdict::terminal:
      return false;
    case PollVerdict::not_judgeable:
      VARN_DEBUG(kEngineLogTarget, "poll fail-open: response not judgeable; returned as-is",
                 {"target", request.target}, {"field", poll.until.field});
      return false;
    case PollVerdict::not_terminal:
      break;
  }
  const std::uint64_t elapsed = whole_ms_between(poll_start, runtime_now());
  if (saturating_add(elapsed, poll.interval) > poll.deadline) {
    std::string message = fmt::format("{} poll deadline exceeded: '{}' not terminal after {}ms", request.op,
                                      poll.until.field, poll.deadline);
    result = std::unexpected(CallError{ErrorCode::E016, ErrorClass::other, std::nullopt,
                                       append_trace_hint(std::move(message), trace), std::nullopt});
    return false;
  }
  result = AttemptsResult();  // the payload is dropped before the sleep
  return true;
}

}  // namespace varn
