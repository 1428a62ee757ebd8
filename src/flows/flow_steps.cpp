// The steps of an open flow that go through the engine: the divergence
// response the engine's policy sets, value steps (which consult it on a
// divergence) and journaled call steps.
#include <limits>

#include <fmt/format.h>

#include "engine/engine.h"
#include "flows/flow_handle.h"
#include "flows/flow_log.h"
#include "flows/step_payload.h"
#include "support/log.h"

namespace varn {
namespace {

// Builds the E031 refusal for a value step whose sequence number was recorded under another key;
// journal_value returns it only when the divergence policy stays at fail.
VarnError value_divergence(std::string_view flow_id, uint64_t seq, std::string_view expected,
                           std::string_view observed) {
  return VarnError{ErrorCode::E031, fmt::format("flow {} diverged at step {}: expected {}, got {} (VARN-E031)",
                                                flow_id, seq, expected, observed)};
}

// The E031 refusal for a replay-only flow whose code asks for a value step at a sequence number
// that has no record; the message names both the number and the requested key.
VarnError value_unrecorded(std::string_view flow_id, uint64_t seq, std::string_view key) {
  return VarnError{ErrorCode::E031,
                   fmt::format("flow {} replay reached unrecorded step {} ({}); the completed flow's code changed "
                               "(VARN-E031)",
                               flow_id, seq, key)};
}

// The E030 refusal for a value step that would otherwise write its record after this holder's
// lease was found lost.
VarnError value_lease_lost(std::string_view flow_id, uint64_t seq) {
  return VarnError{ErrorCode::E030,
                   fmt::format("flow {} lost its lease before step {}; another holder may be resuming it (VARN-E030). "
                               "Refusing to record the value to avoid overwriting its record.",
                               flow_id, seq)};
}

}  // namespace

// Takes the engine's nondeterminism policy and downgrades only `fail` to `warn` while
// code_changed_ is set; every other mode passes through unchanged.
NondeterminismResponse FlowHandle::divergence_mode() const {
  const NondeterminismResponse mode = engine_->on_nondeterminism();
  // Changed code makes a departure from the record expected: accept it.
  if (mode == NondeterminismResponse::fail && code_changed_) return NondeterminismResponse::warn;
  return mode;
}

// ---------------------------------------------------------------------------
// Value steps.

std::expected<JournalBytes, VarnError> FlowHandle::journal_value(std::string_view key, StepKind kind,
                                                                 JournalBytes live) {
  // The counter is shared with call steps, so every step claims the next sequence number, and a
  // refused step still uses it up.
  const uint64_t seq = ++seq_;
  StepLookup lookup = lookup_step(seq, key);
  // A replay-only flow writes nothing: a recorded step gives back its payload, and a live or
  // diverged lookup both end in the unrecorded error.
  if (replay_only_) {
    // A record stored without a payload replays as empty bytes rather than failing.
    if (lookup.kind == StepLookup::Kind::recorded) return std::move(lookup.record.payload).value_or(JournalBytes{});
    return std::unexpected(value_unrecorded(flow_id_, seq, key));
  }
  switch (lookup.kind) {
    case StepLookup::Kind::recorded:
      return std::move(lookup.record.payload).value_or(JournalBytes{});
    case StepLookup::Kind::live:
      // A stale holder's record would take the place of the new holder's.
      if (lease_lost()) return std::unexpected(value_lease_lost(flow_id_, seq));
      record_value_step(seq, key, kind, live);
      return live;
    case StepLookup::Kind::diverged:
      break;
  }
  // Only the diverged case reaches this point, and the policy decides whether to refuse the step
  // or to leave replay and go on live.
  const NondeterminismResponse mode = divergence_mode();
  if (mode == NondeterminismResponse::fail) {
    return std::unexpected(value_divergence(flow_id_, seq, lookup.recorded_key, key));
  }
  // The lease is tested before abandon_replay, so a stale holder refuses without changing the
  // handle's replay state.
  if (lease_lost()) return std::unexpected(value_lease_lost(flow_id_, seq));
  abandon_replay(lookup.recorded_key, key, mode, seq);
  // Records under seq_ as it stands after abandon_replay, not under the local seq.
  record_value_step(seq_, key, kind, live);
  return live;
}

std::expected<int64_t, VarnError> FlowHandle::journal_time(std::string_view key, int64_t now_ms) {
  // If encoding fails the live bytes are empty, decoding them then fails, and the caller gets
  // now_ms back.
  JournalBytes live = encode_step_payload(Json(now_ms)).value_or(JournalBytes{});
  auto bytes = journal_value(key, StepKind::time, std::move(live));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::optional<Json> value = decode_payload(*bytes);
  // Any recorded value that is not an integer, or an unsigned one above INT64_MAX, falls back to
  // now_ms; for example a recorded 1000 returns 1000, while a recorded 2^63 returns now_ms.
  if (value && value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto n = value->get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
    } else {
      return value->get<int64_t>();
    }
  }
  return now_ms;
}

std::expected<JournalBytes, VarnError> FlowHandle::journal_random(std::string_view key,
                                                                  std::span<const uint8_t> data) {
  // The random bytes are copied into the journal's form; on replay the recorded bytes replace
  // them.
  return journal_value(key, StepKind::random, JournalBytes(data.begin(), data.end()));
}

// ---------------------------------------------------------------------------
// Call steps.

Task<FlowStepResult> FlowHandle::execute_step(Request request, Effect& effect) {
  return execute_step_with_idempotency_key(std::move(request), effect, std::nullopt);
}

Task<FlowStepResult> FlowHandle::execute_step_with_idempotency_key(Request request, Effect& effect,
                                                                   std::optional<std::string> idempotency_key) {
  const uint64_t seq = ++seq_;
  std::string step_key = step_key_for_request(request);
  StepLookup lookup = lookup_step(seq, step_key);
  if (replay_only_) {
    // The bool in FlowStepResult is true only for an outcome substituted from a record.
    if (lookup.kind == StepLookup::Kind::recorded) co_return FlowStepResult{replayed_outcome(flow_id_, seq, lookup.record), true};
    co_return FlowStepResult{unrecorded_step_outcome(flow_id_, seq, step_key), false};
  }
  switch (lookup.kind) {
    case StepLookup::Kind::recorded:
      co_return FlowStepResult{replayed_outcome(flow_id_, seq, lookup.record), true};
    case StepLookup::Kind::live: {
      CallOutcome outcome =
          co_await execute_step_live(seq, std::move(step_key), std::move(request), effect, std::move(idempotency_key));
      co_return FlowStepResult{std::move(outcome), false};
    }
    case StepLookup::Kind::diverged:
      break;
  }
  const NondeterminismResponse mode = divergence_mode();
  if (mode == NondeterminismResponse::fail) {
    // Under `fail` the effect never runs; the caller gets only the divergence outcome.
    co_return FlowStepResult{divergence_outcome(flow_id_, seq, lookup.recorded_key, step_key), false};
  }
  // Unlike value steps, the lease is tested inside execute_step_live, after replay has been
  // abandoned.
  abandon_replay(lookup.recorded_key, step_key, mode, seq);
  CallOutcome outcome =
      co_await execute_step_live(seq_, std::move(step_key), std::move(request), effect, std::move(idempotency_key));
  co_return FlowStepResult{std::move(outcome), false};
}

Task<CallOutcome> FlowHandle::execute_step_live(uint64_t seq, std::string key, Request request, Effect& effect,
                                                std::optional<std::string> idempotency_key) {
  // A lost lease is refused before any record is written, so the new holder's record for this
  // sequence number is left untouched.
  if (lease_lost()) {
    VARN_WARN(kFlowLogTarget, "lease lost before live step; refusing to double-execute (VARN-E030)",
              {"flow", flow_id_}, {"seq", seq});
    co_return lease_lost_outcome(flow_id_, seq);
  }
  StepRecord record;
  record.kind = StepKind::effect;
  // Attempt 0 marks a step that has started but not finished; the finished record carries the
  // engine's attempt count instead.
  record.attempt = 0;
  record.outcome = StepOutcome::running;
  record.started_at = clock_->now_ms();
  if (idempotency_key) {
    // If encoding the key fails, the running record goes without it and the step still runs.
    if (auto bytes = encode_step_payload(idempotency_key_payload(*idempotency_key))) record.payload = std::move(*bytes);
  }
  // Without its `running` record a step that crashed mid-call would look
  // never started, and a resume would run it without its recorded key.
  if (auto written = write_step(seq, key, record); !written) {
    const std::string error = written.error().message();
    VARN_WARN(kFlowLogTarget, "record_step failed; step not run", {"flow", flow_id_}, {"seq", seq},
              {"error", error});
    co_return unjournaled_step_outcome(flow_id_, seq, error);
  }

  // The idempotency key stays in the running record; the engine never sees it.
  CallOutcome outcome = co_await engine_->execute(std::move(request), effect);

  record.ended_at = clock_->now_ms();
  record.attempt = outcome.attempts;
  // Clears the idempotency-key payload so that the finished record holds only the result's
  // payload, or none at all.
  record.payload.reset();
  if (outcome.is_ok()) {
    record.outcome = StepOutcome::ok;
    if (outcome.payload) {
      auto bytes = encode_step_payload(*outcome.payload);
      if (!bytes) {
        // Stored without its payload the step would replay as ok with none:
        // leave it running, so a resume executes it again.
        warn_record_failed(seq, bytes.error());
        co_return outcome;
      }
      record.payload = std::move(*bytes);
    }
  } else {
    record.outcome = StepOutcome::error;
    // The error class is copied only when the outcome carries an error.
    if (outcome.error) record.error_class = outcome.error->error_class;
  }
  // The write's result is not checked here; the caller gets the engine's outcome either way.
  record_step(seq, key, record);
  co_return outcome;
}

}  // namespace varn
