// The layer chain of one call: execute, the chain's steps, the poll loop
// and the attempt loop. The layers with per-target state (caches, rate
// limit, breaker, accounting) are in engine_layers.cpp.
//
// Only the steps that may suspend are coroutines (every coroutine frame is
// an allocation): execute, run_layer_chain, run_poll_loop and run_attempts.
// Everything else is a plain function. No engine lock is held across a
// co_await or an event emission.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "engine/engine.h"
#include "engine/engine_events.h"
#include "engine/failure_message.h"
#include "engine/poll.h"
#include "runtime/deadline.h"
#include "runtime/sleep.h"
#include "support/fast_random.h"
#include "support/log.h"

namespace varn {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The wait before the attempt after failed attempt `attempt`: the schedule's
// wait, jittered down to [wait / 2, wait] when the schedule asks for it, then
// raised to the server's Retry-After, which is never jittered.
std::uint64_t backoff_wait(const RetryPolicy& retry, std::uint32_t attempt,
                           std::optional<std::uint64_t> retry_after_ms) {
  const RetryDelay delay = retry.delay_for_attempt(attempt);
  std::uint64_t wait = delay.wait_ms;
  if (delay.jitter && wait > 0) wait = fast_random_between(wait / 2, wait);
  if (retry_after_ms) wait = std::max(wait, *retry_after_ms);
  return wait;
}

}  // namespace

Task<CallOutcome> Engine::execute(Request request, Effect& effect) {
  std::optional<log::Span> span;
  if (log::enabled()) {
    span.emplace(log::Level::info, kEngineLogTarget, "varn.call",
                 std::vector<log::Field>{{"target", request.target}, {"op", request.op}});
  }
  CallOutcome outcome = co_await run_layer_chain(request, effect);
  emit_call_end(*this, request.target, outcome);
  co_return outcome;
}

Task<CallOutcome> Engine::run_layer_chain(const Request& request, Effect& effect) {
  BegunCall call = begin_call(request.target);
  CallOutcome& outcome = call.outcome;
  const std::optional<TraceRef> trace = emit_call_start(*this, outcome.trace_id, request.target, request.op);

  if (request.v != 1) {
    outcome.error = CallError{ErrorCode::E004, ErrorClass::other, std::nullopt,
                              fmt::format("unsupported envelope version {}", request.v), std::nullopt};
    {
      auto state = call.entry->lock();
      ++state->stats.failures;
    }
    co_return std::move(outcome);
  }

  const EffectivePolicy& policy = *call.policy;
  TargetEntry& entry = *call.entry;
  // One clock reading serves every step until the first suspension.
  Instant now = runtime_now();

  const CachePlan plan = plan_cache(request.target, policy.cache, request);
  if (const auto* memory = std::get_if<MemoryCachePlan>(&plan)) {
    const bool hit = memory_cache_lookup(entry, memory->args_hash, outcome, now);
    emit_cache_event(outcome, request.target, event::CacheScope::memory, hit);
    if (hit) co_return std::move(outcome);
  } else if (const auto* persistent = std::get_if<PersistentCachePlan>(&plan)) {
    const bool hit = persistent_cache_lookup(entry, persistent->key, outcome, now);
    emit_cache_event(outcome, request.target, event::CacheScope::persistent, hit);
    if (hit) co_return std::move(outcome);
  }

  if (policy.rate) {
    if (const std::uint64_t wait = throttle_wait(entry, *policy.rate, outcome, clock_ms_at(now)); wait != 0) {
      co_await sleep_for(duration_from_ms(wait));
      now = runtime_now();
    }
  }

  const BreakerAdmission admission =
      admit_breaker(entry, policy.breaker ? &*policy.breaker : nullptr, outcome, trace, now);
  if (admission == BreakerAdmission::rejected) co_return std::move(outcome);

  const RetryPolicy& retry = policy.retry ? *policy.retry : default_retry_policy();
  AttemptsResult result;
  if (policy.poll && is_poll_eligible(request)) {
    result = co_await run_poll_loop(request, retry, policy, outcome, entry, trace, effect);
  } else {
    result = co_await run_attempts(request, retry, policy.timeout, outcome, entry, trace, effect);
  }

  record_outcome(entry, policy, admission, plan, std::move(result), outcome);
  if (const auto* persistent = std::get_if<PersistentCachePlan>(&plan);
      persistent != nullptr && outcome.is_ok() && outcome.payload) {
    persistent_cache_store(request.target, persistent->key, *outcome.payload, persistent->ttl_ms);
  }
  co_return std::move(outcome);
}

Task<AttemptsResult> Engine::run_poll_loop(const Request& request, const RetryPolicy& retry,
                                           const EffectivePolicy& policy, CallOutcome& outcome,
                                           TargetEntry& entry, const std::optional<TraceRef>& trace,
                                           Effect& effect) {
  const PollPolicy& poll = *policy.poll;
  const Instant start = runtime_now();
  for (;;) {
    AttemptsResult result = co_await run_attempts(request, retry, policy.timeout, outcome, entry, trace, effect);
    if (!result) co_return std::move(result);  // a failed cycle ends the call with its own error
    switch (judge_poll_response(poll.until, *result)) {
      case PollVerdict::terminal:
        co_return std::move(result);
      case PollVerdict::not_judgeable:
        VARN_DEBUG(kEngineLogTarget, "poll fail-open: response not judgeable; returned as-is",
                   {"target", request.target}, {"field", poll.until.field});
        co_return std::move(result);
      case PollVerdict::not_terminal:
        break;
    }
    const std::uint64_t elapsed = whole_ms_between(start, runtime_now());
    if (saturating_add(elapsed, poll.interval) > poll.deadline) {
      std::string message = fmt::format("{} poll deadline exceeded: '{}' not terminal after {}ms", request.op,
                                        poll.until.field, poll.deadline);
      co_return std::unexpected(CallError{ErrorCode::E016, ErrorClass::other, std::nullopt,
                                          append_trace_hint(std::move(message), trace), std::nullopt});
    }
    result = AttemptsResult();  // the payload is dropped before the sleep
    co_await sleep_for(duration_from_ms(poll.interval));
  }
}

Task<AttemptsResult> Engine::run_attempts(const Request& request, const RetryPolicy& retry,
                                          std::optional<DurationMs> timeout, CallOutcome& outcome,
                                          TargetEntry& entry, const std::optional<TraceRef>& trace,
                                          Effect& effect) {
  // A synchronous effect completes in its first step and can never be cut
  // off, so it gets no deadline (and no timer) at all.
  const bool deadline_armed = request.idempotent && timeout.has_value() && !effect.is_synchronous();
  for (std::uint32_t n = 1; n <= retry.attempts; ++n) {
    if (outcome.attempts != std::numeric_limits<std::uint32_t>::max()) ++outcome.attempts;
    {
      auto state = entry.lock();
      ++state->stats.attempts;
    }
    emit_attempt_start(*this, outcome.trace_id, request.target, n);
    std::optional<log::Span> span;
    if (log::enabled()) {
      span.emplace(log::Level::debug, kEngineLogTarget, "varn.attempt",
                   std::vector<log::Field>{{"attempt", n}});
    }

    AttemptResult result;
    bool timed_out = false;
    if (deadline_armed) {
      auto bounded = co_await with_deadline(duration_from_ms(*timeout), effect.run_attempt(n));
      if (bounded) {
        result = std::move(*bounded);
      } else {
        timed_out = true;
        result = AttemptError{ErrorClass::timeout, std::nullopt, std::nullopt,
                              fmt::format("no response within {}ms", *timeout), std::nullopt};
      }
    } else {
      result = co_await effect.run_attempt(n);
    }

    if (auto* ok = std::get_if<AttemptOk>(&result)) co_return std::move(ok->payload);
    AttemptError& error = std::get<AttemptError>(result);
    emit_attempt_error(*this, outcome.trace_id, request.target, n, error.error_class, error.http_status);

    std::optional<ErrorCode> code;
    if (!retry.matches_failure(error.error_class, error.http_status)) {
      code = ErrorCode::E015;
    } else if (n == retry.attempts) {
      code = ErrorCode::E010;
    } else if (!request.idempotent) {
      code = ErrorCode::E014;
    }
    if (code) {
      co_return std::unexpected(
          final_failure_message(request, trace, n, retry.attempts, timed_out, *code, std::move(error)));
    }

    const std::uint64_t wait = backoff_wait(retry, n, error.retry_after_ms);
    outcome.waits_ms.push_back(wait);
    {
      auto state = entry.lock();
      ++state->stats.retries;
    }
    emit_backoff(*this, outcome.trace_id, request.target, n, wait);
    co_await sleep_for(duration_from_ms(wait));
  }
  throw InternalError("internal error: entered unreachable code: loop always returns by the final attempt");
}

}  // namespace varn
