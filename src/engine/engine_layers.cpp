// The layers of the chain that keep per-target state: the response caches,
// the rate limit, the circuit breaker, and the accounting of a call's result
// (record_outcome). None of them suspends; each takes the target's lock for
// one short section and emits its events and log records after it.
#include <fmt/format.h>

#include <utility>

#include "engine/engine.h"
#include "engine/engine_events.h"
#include "engine/failure_message.h"
#include "support/log.h"

namespace varn {

namespace {

// Hands the event that `make` builds to the engine's sink, stamped with the
// engine clock; builds nothing when the engine has no sink.
template <typename Make>
void emit_event(const Engine& engine, Make&& make) {
  EventSink* sink = engine.event_sink();
  if (sink == nullptr) return;
  sink->emit(engine.clock_ms(), std::forward<Make>(make)());
}

void log_transition(std::string_view target, std::string_view transition) {
  VARN_DEBUG(kEngineLogTarget, "breaker transition", {"target", std::string(target)},
             {"transition", std::string(transition)});
}

// Completes the outcome of a call served from a cache.
void serve_cached(CallOutcome& outcome, Json payload, bool breaker_open) {
  outcome.result = std::string(kResultOk);
  outcome.payload = std::move(payload);
  outcome.from_cache = true;
  outcome.breaker = breaker_open ? BreakerState::open : BreakerState::closed;
}

void log_cache_hit(std::string_view target, event::CacheScope scope) {
  VARN_DEBUG(kEngineLogTarget, "cache hit", {"target", std::string(target)},
             {"scope", std::string(event::cache_scope_name(scope))});
}

}  // namespace

// ---- Response caches ----------------------------------------------------------

CachePlan Engine::plan_cache(std::string_view target, const std::optional<CachePolicy>& cache,
                             const Request& request) const {
  if (!cache || !request.args_hash) return {};
  if (!cache->ttl || cache->mode == CacheMode::off) return {};
  if (cache->scope == CacheScope::persistent && journal() != nullptr) {
    return PersistentCachePlan{fmt::format("{}#{}", target, *request.args_hash), *cache->ttl};
  }
  return MemoryCachePlan{target, *request.args_hash, *cache->ttl};
}

bool Engine::memory_cache_lookup(TargetEntry& entry, std::string_view args_hash, CallOutcome& outcome,
                                 Instant now) {
  std::shared_ptr<const Json> payload;
  bool open = false;
  {
    auto state = entry.lock();
    payload = state->memory_cache.lookup(args_hash, now);
    if (!payload) return false;
    ++state->stats.cache_hits;
    ++state->stats.successes;
    open = is_breaker_open(*state, now);
  }
  serve_cached(outcome, *payload, open);  // the deep copy, outside the lock
  log_cache_hit(entry.key(), event::CacheScope::memory);
  return true;
}

bool Engine::persistent_cache_lookup(TargetEntry& entry, std::string_view key, CallOutcome& outcome,
                                     Instant now) {
  const std::shared_ptr<Journal> current = journal();
  if (!current) return false;
  auto stored = current->cache_get(key);
  if (!stored) {
    VARN_WARN(kEngineLogTarget, "persistent cache read failed; serving live", {"target", entry.key()},
              {"error", stored.error().message()});
    return false;
  }
  if (!*stored) return false;
  auto payload = decode_cache_payload(**stored);
  if (!payload) {
    VARN_WARN(kEngineLogTarget, "persistent cache entry undecodable; serving live", {"target", entry.key()},
              {"reason", payload.error()});
    return false;
  }
  bool open = false;
  {
    auto state = entry.lock();
    ++state->stats.cache_hits;
    ++state->stats.successes;
    open = is_breaker_open(*state, now);
  }
  serve_cached(outcome, std::move(*payload), open);
  log_cache_hit(entry.key(), event::CacheScope::persistent);
  return true;
}

void Engine::emit_cache_event(const CallOutcome& outcome, std::string_view target, event::CacheScope scope,
                              bool hit) const {
  emit_event(*this, [&]() -> LiveEvent {
    if (hit) return event::CacheHit{outcome.trace_id, std::string(target), scope};
    return event::CacheMiss{outcome.trace_id, std::string(target), scope};
  });
}

void Engine::persistent_cache_store(std::string_view target, std::string_view key, const Json& payload,
                                    DurationMs ttl_ms) {
  const std::shared_ptr<Journal> current = journal();
  if (!current) return;
  auto bytes = encode_cache_payload(kCachePayloadSchema, payload);
  if (!bytes) {
    VARN_WARN(kEngineLogTarget, "persistent cache encode failed; entry not stored", {"target", std::string(target)},
              {"error", bytes.error()});
    return;
  }
  if (auto put = current->cache_put(key, *bytes, Ttl::from_ms(ttl_ms)); !put) {
    VARN_WARN(kEngineLogTarget, "persistent cache write failed; entry not stored", {"target", std::string(target)},
              {"error", put.error().message()});
  }
}

// ---- Rate limit ----------------------------------------------------------------

std::uint64_t Engine::throttle_wait(TargetEntry& entry, const Rate& rate, CallOutcome& outcome,
                                    std::uint64_t now_ms) {
  std::uint64_t wait = 0;
  {
    auto state = entry.lock();
    wait = state->rate.acquire(now_ms, rate.count, rate.period_ms);
    if (wait != 0) ++state->stats.throttled;
  }
  if (wait == 0) return 0;
  outcome.throttled = true;
  outcome.throttle_wait_ms = wait;
  emit_throttle(*this, outcome.trace_id, entry.key(), wait);
  return wait;
}

// ---- Breaker -------------------------------------------------------------------

BreakerAdmission Engine::admit_breaker(TargetEntry& entry, const BreakerPolicy* breaker, CallOutcome& outcome,
                                       const std::optional<TraceRef>& trace, Instant now) {
  if (breaker == nullptr) return BreakerAdmission::admitted;
  BreakerAdmission admission = BreakerAdmission::admitted;
  {
    auto state = entry.lock();
    if (!state->breaker) state->breaker.emplace();
    admission = state->breaker->admit(now);
    if (admission == BreakerAdmission::rejected) ++state->stats.failures;
  }
  switch (admission) {
    case BreakerAdmission::admitted:
      break;
    case BreakerAdmission::rejected:
      outcome.error = CallError{
          ErrorCode::E012, ErrorClass::other, std::nullopt,
          append_trace_hint(fmt::format("breaker OPEN for {}: failed fast, call not attempted", entry.key()), trace),
          std::nullopt};
      outcome.breaker = BreakerState::open;
      emit_event(*this, [&] { return event::BreakerReject{outcome.trace_id, entry.key()}; });
      break;
    case BreakerAdmission::probe:
      log_transition(entry.key(), "half_open");
      emit_event(*this, [&] { return event::BreakerHalfOpen{outcome.trace_id, entry.key()}; });
      break;
  }
  return admission;
}

// ---- Accounting ----------------------------------------------------------------

void Engine::record_outcome(TargetEntry& entry, const EffectivePolicy& policy, BreakerAdmission admission,
                            const CachePlan& plan, AttemptsResult result, CallOutcome& outcome) {
  enum class Change { none, opened, closed };
  const auto* memory = std::get_if<MemoryCachePlan>(&plan);
  const std::optional<BreakerMode> mode =
      policy.breaker ? std::optional<BreakerMode>(BreakerMode::of(*policy.breaker)) : std::nullopt;
  // The clock is read at most once, before the lock when the step needs it
  // (a failure under a breaker policy, a rate-mode window, a memory insert),
  // else only if the target's breaker turns out to have been opened. The
  // common success under a closed count-mode breaker reads none.
  std::optional<Instant> read_now;
  if ((result && memory != nullptr) || (mode && (!result || mode->kind == BreakerMode::Kind::rate))) {
    read_now = runtime_now();
  }
  const auto now = [&read_now] {
    if (!read_now) read_now = runtime_now();
    return *read_now;
  };
  // The cache's copy of the payload is made before the lock is taken, and a
  // payload it replaces is released after the lock.
  std::shared_ptr<const Json> cached;
  if (result && memory != nullptr) cached = std::make_shared<const Json>(*result);
  std::shared_ptr<const Json> replaced;
  Change change = Change::none;
  bool open = false;
  {
    auto state = entry.lock();
    const bool breaker_applies = mode.has_value() && state->breaker.has_value();
    if (result) {
      ++state->stats.successes;
      // A success in count mode does not look at the time.
      if (breaker_applies && state->breaker->record_success(*mode, read_now.value_or(Instant()))) {
        change = Change::closed;
      }
      if (cached) {
        purge_expired_cache_entries(state->memory_cache, now());
        replaced = state->memory_cache.insert(memory->args_hash, std::move(cached),
                                              saturating_add(now(), duration_from_ms(memory->ttl_ms)));
      }
    } else {
      ++state->stats.failures;
      if (breaker_applies && state->breaker->record_failure(*mode, policy.breaker->cooldown, admission, now())) {
        change = Change::opened;
      }
    }
    open = state->breaker && state->breaker->opened_until && state->breaker->is_open(now());
  }
  replaced.reset();

  outcome.breaker = open ? BreakerState::open : BreakerState::closed;
  if (result) {
    outcome.result = std::string(kResultOk);
    outcome.payload = std::move(*result);
  } else {
    outcome.error = std::move(result.error());
  }

  switch (change) {
    case Change::none:
      break;
    case Change::opened:
      log_transition(entry.key(), "opened");
      emit_event(*this, [&] {
        return event::BreakerOpen{outcome.trace_id, entry.key(), policy.breaker->cooldown};
      });
      break;
    case Change::closed:
      log_transition(entry.key(), "closed");
      emit_event(*this, [&] { return event::BreakerClose{outcome.trace_id, entry.key()}; });
      break;
  }
}

}  // namespace varn
