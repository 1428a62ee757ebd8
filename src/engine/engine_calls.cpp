// The layer chain of one call: execute, the poll loop, the attempt loop and
// the accounting of the result.
//
// A call is one coroutine (run_call) and, per attempt, the effect's own:
// every coroutine frame is an allocation, so the chain, the poll loop and
// the attempt loop share one frame, and every step between two suspension
// points is a plain function (begin_call, start_attempt,
// after_failed_attempt, poll_again, record_outcome). No engine lock is held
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
  std::optional<log::Span> span;
  if (whole_call && log::enabled()) {
    span.emplace(log::Level::info, kEngineLogTarget, "varn.call",
                 std::vector<log::Field>{{"target", request.target}, {"op", request.op}});
  }

  // 1. Count the call; 2. call_start.
  BegunCall call = begin_call(request.target);
  CallOutcome& outcome = call.outcome;
  TargetEntry& entry = *call.entry;
  const std::optional<TraceRef> trace = emit_call_start(*this, outcome.trace_id, request.target, request.op);

  if (request.v != 1) {
    // 3. Envelope version: refused before the policy is read.
    outcome.error = CallError{ErrorCode::E004, ErrorClass::other, std::nullopt,
                              fmt::format("unsupported envelope version {}", request.v), std::nullopt};
    {
      auto state = entry.lock();
      ++state->stats.failures;
    }
  } else {
    // 4. The effective policy, taken with the count.
    const EffectivePolicy& policy = *call.policy;
    // 5.-7. The response caches, the rate limit and the breaker admission
    // come here, in that order; until they do, every call is admitted.
    const BreakerAdmission admission = BreakerAdmission::admitted;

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
        std::optional<log::Span> attempt_span;
        if (log::enabled()) {
          attempt_span.emplace(log::Level::debug, kEngineLogTarget, "varn.attempt",
                               std::vector<log::Field>{{"attempt", n}});
        }
        AttemptResult attempt;
        bool timed_out = false;
        if (deadline_armed) {
          auto bounded = co_await with_deadline(duration_from_ms(*policy.timeout), effect.run_attempt(n));
          if (bounded) {
            attempt = std::move(*bounded);
          } else {
            timed_out = true;
            attempt = AttemptError{ErrorClass::timeout, std::nullopt, std::nullopt,
                                   fmt::format("no response within {}ms", *policy.timeout), std::nullopt};
          }
        } else {
          attempt = co_await effect.run_attempt(n);
        }
        if (auto* ok = std::get_if<AttemptOk>(&attempt)) {
          result = std::move(ok->payload);
          break;
        }
        auto next = after_failed_attempt(request, retry, outcome, entry, trace, n, timed_out,
                                         std::move(std::get<AttemptError>(attempt)));
        if (auto* error = std::get_if<CallError>(&next)) {
          result = std::unexpected(std::move(*error));
          break;
        }
        co_await sleep_for(duration_from_ms(std::get<std::uint64_t>(next)));
      }
      if (!polling || !poll_again(request, *policy.poll, poll_start, trace, result)) break;
      co_await sleep_for(duration_from_ms(policy.poll->interval));
    }

    // 10. Accounting. (11. The persistent cache store follows it.)
    record_outcome(entry, policy, admission, std::move(result), outcome);
  }

  if (whole_call) emit_call_end(*this, request.target, outcome);
  co_return std::move(outcome);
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

void Engine::record_outcome(TargetEntry& entry, const EffectivePolicy& /*policy*/,
                            BreakerAdmission /*admission*/, AttemptsResult result, CallOutcome& outcome) {
  {
    auto state = entry.lock();
    if (result) {
      ++state->stats.successes;
    } else {
      ++state->stats.failures;
    }
    // The breaker decision and the memory-cache insert of the call join
    // this section; without a breaker entry the target reads closed.
  }
  outcome.breaker = BreakerState::closed;
  if (result) {
    outcome.result = std::string(kResultOk);
    outcome.payload = std::move(*result);
  } else {
    outcome.error = std::move(result.error());
  }
}

}  // namespace varn
