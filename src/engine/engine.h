// Engine: the shared, concurrently usable kernel of one core handle. It runs
// every intercepted call through the layer chain (execute), keeps the
// per-target counters and state, owns the current policy, the journal slot
// and the live event feed.
//
// Ownership: one Engine per core handle, shared by std::shared_ptr (the
// handle, every awaited call in flight and every open flow hold a
// reference); it is neither copied nor moved. When the last reference goes
// it releases, in this order, the policy, the raw policy document, the
// per-target state, the journal, and last the event sink (which stops and
// joins its writer thread).
//
//   auto engine = Engine::create();                   // inside the handle's run time
//   engine->configure(policy_document);               // VARN-E001 on a bad document
//   CallOutcome outcome = runtime.block_on(engine->execute(request, effect));
//
// Thread safety: every operation may run on any thread at the same time as
// calls and other operations, except attach_journal (only while the engine
// is not shared yet). The engine's locks are short, never held across a
// wait, an effect call or an event emission, and never nested with each
// other: the policy snapshot and the raw document each behind a
// reader-writer lock, the journal slot behind a third, and the per-target
// state behind one lock per target (target_registry.h), all poisoned by a
// holder that fails with their own message ("policy lock poisoned", "raw
// policy lock poisoned", "journal lock poisoned", "state lock poisoned").
// Taking a poisoned lock throws InternalError.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/breaker.h"
#include "engine/events/event_sink.h"
#include "engine/events/live_event.h"
#include "engine/events/trace_ref.h"
#include "engine/policy_snapshot.h"
#include "engine/response_cache.h"
#include "engine/target_registry.h"
#include "journal/journal.h"
#include "journal/journal_backend.h"
#include "policy/policy.h"
#include "records/call_outcome.h"
#include "records/effect.h"
#include "records/error_code.h"
#include "records/request.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "support/json.h"
#include "support/log.h"
#include "support/poison_lock.h"

namespace varn {

inline constexpr std::string_view kEngineLogTarget = "varnrun_core::engine";

// What a run of the attempts (or the poll loop) gives: the ok payload of the
// attempt that succeeded, or the call's error.
using AttemptsResult = std::expected<Json, CallError>;

// A call once counted by Engine::begin_call: its target's entry (looked up
// once and used by every later step of the call), the fresh outcome with its
// trace id, and the target's effective policy as the call sees it for its
// whole run.
struct BegunCall {
  TargetEntry* entry = nullptr;
  CallOutcome outcome;
  std::shared_ptr<const EffectivePolicy> policy;
};

// Records the end of a call on its "varn.call" span: trace_id, result,
// error_code (only with an error), attempts, from_cache, throttled and
// breaker. Nothing on an inert span.
void record_call_span(log::Span& span, const CallOutcome& outcome);

// Whole milliseconds from `from` to `to` on one clock's time base; 0 when
// `to` is not later, saturating at the largest value.
std::uint64_t whole_ms_between(Instant from, Instant to) noexcept;

class Engine : public std::enable_shared_from_this<Engine> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // A new engine, its clock origin read now from runtime_now(): call it where
  // the handle's run time is driven, or inside CurrentThreadRuntime::enter().
  // The first opens the event feed from the process's current directory and
  // environment; the second takes the sink to use (none: no feed). Never fail.
  static std::shared_ptr<Engine> create();
  static std::shared_ptr<Engine> create(std::unique_ptr<EventSink> sink);

  Engine(Private, std::unique_ptr<EventSink> sink);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Calls --------------------------------------------------------------

  // Runs one call through the layer chain and gives its outcome; every
  // failure of the call is in the outcome. The request moves into the
  // coroutine's frame; the caller keeps `effect` (and the engine) alive until
  // the task is done. Suspends only in the effect, in deadlines and in sleeps
  // (backoff, throttle, poll interval), on the clock of the run time that
  // drives it. Throws only InternalError (a poisoned lock); an exception
  // thrown by the effect passes through with no engine lock held.
  Task<CallOutcome> execute(Request request, Effect& effect);

  // The chain without the call span and without call_end. The request is
  // copied into the coroutine's frame.
  Task<CallOutcome> run_layer_chain(const Request& request, Effect& effect);

  // Counts a call of `target` (the target's calls + 1, the engine's call
  // counter + 1) and gives its entry, its fresh outcome with the trace id
  // "t-" and the counter zero-padded to six digits, and its effective policy.
  BegunCall begin_call(std::string_view target);

  // Books the result of a call that ran its attempts, under the target's
  // lock with now read once: successes or failures + 1; with a breaker
  // policy and an existing breaker, the success or failure (which may close
  // or open it); for an ok result under a memory plan, the purge of expired
  // entries and the insert of the payload until now + ttl. Then the result
  // into the outcome (payload and result "ok", or the error) and the
  // outcome's breaker field. Logs and emits breaker_open or breaker_close
  // after the lock is released.
  void record_outcome(TargetEntry& entry, const EffectivePolicy& policy, BreakerAdmission admission,
                      const CachePlan& plan, AttemptsResult result, CallOutcome& outcome);

  // ---- Layers: response caches, rate limit, breaker ------------------------
  // Each runs without suspending; those that read the clock take `now` (read
  // once by the chain until its first suspension). Events and log records
  // are emitted after the target's lock is released.

  // The call's cache decision: none without a cache section, an args_hash, a
  // ttl, or with mode off; persistent ("{target}#{args_hash}") when the scope
  // is persistent and a journal is attached; memory otherwise. A memory plan
  // refers to `target` and to the request's args_hash.
  CachePlan plan_cache(std::string_view target, const std::optional<CachePolicy>& cache,
                       const Request& request) const;

  // The memory cache's entry of (entry's target, args_hash) at `now`: a hit
  // completes the outcome (ok, a copy of the payload, from_cache, breaker
  // field) and counts cache_hits and successes; an expired entry is removed.
  bool memory_cache_lookup(TargetEntry& entry, std::string_view args_hash, CallOutcome& outcome, Instant now);

  // The journal's cache entry under `key`: a hit completes the outcome as a
  // memory hit does. A read failure or an entry that is undecodable or under
  // another tag logs its WARN and misses, so the call is served live.
  bool persistent_cache_lookup(TargetEntry& entry, std::string_view key, CallOutcome& outcome, Instant now);

  // cache_hit or cache_miss {call, target, scope}, when the engine has a sink.
  void emit_cache_event(const CallOutcome& outcome, std::string_view target, event::CacheScope scope,
                        bool hit) const;

  // Stores an ok payload in the journal's cache under `key` for `ttl_ms`.
  // Never fails the call: an encode or write failure logs its WARN.
  void persistent_cache_store(std::string_view target, std::string_view key, const Json& payload,
                              DurationMs ttl_ms);

  // The rate limit at engine clock `now_ms`: takes the call's cost from the
  // target's bucket and gives the wait (0: go). A nonzero wait marks the
  // outcome throttled, counts the target's throttled and emits throttle; the
  // caller then sleeps it.
  std::uint64_t throttle_wait(TargetEntry& entry, const Rate& rate, CallOutcome& outcome, std::uint64_t now_ms);

  // Breaker admission at `now` under `breaker` (none: admitted, nothing
  // touched). Rejected: the outcome is complete (VARN-E012, breaker open)
  // and counted as a failure. A probe logs and emits breaker_half_open.
  BreakerAdmission admit_breaker(TargetEntry& entry, const BreakerPolicy* breaker, CallOutcome& outcome,
                                 const std::optional<TraceRef>& trace, Instant now);

  // Whether the target's breaker exists and is open at `now`. The caller
  // holds the target's lock.
  static bool is_breaker_open(const TargetState& state, Instant now) noexcept {
    return state.breaker && state.breaker->is_open(now);
  }

  // ---- Clock, policy, journal, feed ---------------------------------------

  // Milliseconds from the clock origin to now on the clock of the run time
  // the calling thread drives; 0 before the origin, saturating.
  std::uint64_t clock_ms() const noexcept;
  // The engine clock at the run-time instant `now`.
  std::uint64_t clock_ms_at(Instant now) const noexcept { return whole_ms_between(origin_, now); }

  // Replaces the policy with the decoded `document`: VARN-E001 "policy
  // invalid at {}: {}" for a document that does not decode; a policy naming a
  // journal selects it first (select_journal; its error is returned). Logs
  // the breaker lint. A failure changes nothing.
  std::expected<void, VarnError> configure(Json document);

  // The journal step of configure for a policy whose `journal` is `location`:
  // keeps the attached journal when configure opened it from an equal
  // location, else opens the location (no engine lock held while it opens)
  // and swaps it in, remembering the location. A failed open (VARN-E040 from
  // open_journal) changes nothing. The replaced journal is released after
  // the journal lock, by whoever drops its last reference.
  std::expected<void, VarnError> select_journal(std::string_view location);

  // One value of the raw policy document: target.<target>.<key>, else for
  // "llm:" targets defaults.llm.<key>, else defaults.outbound.<key>, else
  // null. A member that holds null is found (null, no fall-through).
  Json layer(std::string_view target, std::string_view key) const;

  // The target key of an outbound request under the current policy.
  std::string resolve_target(std::string_view method, std::string_view host,
                             std::optional<std::string_view> scheme, std::optional<std::uint16_t> port,
                             std::optional<std::string_view> path) const;

  // The (host, provider) rows of the LLM host map.
  static std::vector<std::pair<std::string, std::string>> known_llm_hosts();

  // The policy's flows.on_nondeterminism, fail when it has no flows section.
  NondeterminismResponse on_nondeterminism() const;

  // The current policy snapshot (shared; never changes).
  std::shared_ptr<const PolicySnapshot> policy() const;

  // The attached journal, or none.
  std::shared_ptr<Journal> journal() const;

  // Attaches `journal` (replacing any) with no policy-selected location, so
  // the next configure naming a journal opens it anew. Only
  // while nobody else holds the engine: InternalError when it is shared.
  void attach_journal(std::shared_ptr<Journal> journal);

  // In a child of fork(), on the handle's first use there, while no other
  // thread of the child uses the engine: what belongs to the parent's
  // process is replaced. The policy, journal and target locks are freed (a
  // parent thread may have held one), a new feed is opened as create() opens one
  // (the parent's writer thread is not here), and the journal is opened
  // again on fresh connections: at its policy-selected location, or with
  // `reopen_attached` for a journal attached without one. The parent's
  // feed and journal are left as they are, never released here (their
  // threads, sockets and files are the parent's). A journal that cannot be
  // opened again is detached and the error returned.
  std::expected<void, VarnError> rebuild_after_fork(
      const std::function<std::expected<std::shared_ptr<Journal>, VarnError>()>& reopen_attached);

  // The feed's sink, or nullptr when the engine has no feed.
  EventSink* event_sink() const noexcept { return sink_.get(); }

  // Waits (at most 5 s) until every event emitted so far is written; does
  // nothing without a feed.
  void flush_events();

  // ---- Per-target state ---------------------------------------------------

  TargetRegistry& targets() noexcept { return registry_; }

  // The calls counted so far (the last trace id's number).
  std::uint64_t call_count() const noexcept { return call_counter_.load(std::memory_order_relaxed); }

  // The metrics report: v, clock_ms and every target's counters and breaker
  // state in key order, as one consistent snapshot.
  Json report();

 private:
  // The end of every exit of execute: record_call_span, then call_end.
  void end_call(log::Span& span, std::string_view target, const CallOutcome& outcome);

  // execute and run_layer_chain, the poll and attempt loops included.
  Task<CallOutcome> run_call(Request request, Effect& effect, bool whole_call);

  // A request of an envelope version other than 1: VARN-E004 into the
  // outcome, counted as the target's failure.
  void refuse_envelope_version(TargetEntry& entry, std::uint32_t v, CallOutcome& outcome);

  // The response cache that `plan` names (none: a miss, nothing emitted):
  // its lookup, then cache_hit or cache_miss. True on a hit, which completed
  // the outcome.
  bool cache_lookup(const CachePlan& plan, std::string_view target, TargetEntry& entry, CallOutcome& outcome,
                    Instant now);

  // After the attempts: record_outcome, then, for an ok payload under a
  // persistent plan, the persistent cache store.
  void finish_attempts(TargetEntry& entry, std::string_view target, const EffectivePolicy& policy,
                       BreakerAdmission admission, const CachePlan& plan, AttemptsResult&& result,
                       CallOutcome& outcome);

  // Before attempt n: the outcome's and the target's attempts + 1,
  // attempt_start.
  void start_attempt(const Request& request, CallOutcome& outcome, TargetEntry& entry, std::uint32_t n);

  // After attempt n failed with `error`: attempt_error, then either the
  // call's error (the loop ends) or the backoff wait, counted (waits_ms, the
  // target's retries) and announced (backoff).
  std::variant<CallError, std::uint64_t> after_failed_attempt(const Request& request, const RetryPolicy& retry,
                                                              CallOutcome& outcome, TargetEntry& entry,
                                                              const std::optional<TraceRef>& trace,
                                                              std::uint32_t n, bool timed_out, AttemptError error);

  // After a poll cycle: false when `result` ends the call (an error; a
  // terminal or unjudgeable payload; or, replacing it, VARN-E016 when the
  // next interval would pass the deadline); true, with the payload dropped,
  // when the call sleeps the interval and polls again.
  bool poll_again(const Request& request, const PollPolicy& poll, Instant poll_start,
                  const std::optional<TraceRef>& trace, AttemptsResult& result);

  // The attached journal and, when configure opened it, the location it
  // came from.
  struct JournalSlot {
    std::shared_ptr<Journal> journal;
    std::optional<JournalLocation> location;
  };

  // The effective policy of `key` under the current snapshot, as a shared
  // copy owned by the target's entry.
  std::pair<std::uint64_t, std::shared_ptr<const EffectivePolicy>> read_effective(std::string_view key) const;

  // Members are destroyed bottom up: policy, raw policy, state, journal,
  // and the sink last.
  std::unique_ptr<EventSink> sink_;
  const Instant origin_;
  PoisonRwLock<JournalSlot> journal_;
  TargetRegistry registry_;
  // The one value every call writes: alone on its cache lines, so that the
  // fields every call reads (the sink, the policy version) are not pulled
  // away from the readers by the writes.
  alignas(kCacheLine) std::atomic<std::uint64_t> call_counter_{0};
  alignas(kCacheLine) PoisonRwLock<Json> raw_policy_;
  // Bumped after each snapshot is published; a target's entry compares it
  // with the version of the policy it holds.
  std::atomic<std::uint64_t> policy_version_{1};
  PoisonRwLock<std::shared_ptr<const PolicySnapshot>> policy_;
};

}  // namespace varn
