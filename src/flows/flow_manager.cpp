#include "flows/flow_manager.h"

#include <limits>

#include <fmt/format.h>

#include "flows/flow_log.h"
#include "flows/step_payload.h"
#include "journal/journal_wait.h"
#include "support/log.h"

namespace varn {
namespace {

std::unexpected<VarnError> journal_failure(std::string_view what, const JournalError& error) {
  return std::unexpected(VarnError{ErrorCode::E040, fmt::format("{} failed: {}", what, error.message())});
}

}  // namespace

std::string flow_id_for(std::string_view entrypoint, std::string_view args_hash,
                        const std::optional<std::string>& explicit_key) {
  std::string id;
  id.reserve(entrypoint.size() + args_hash.size() + 2 + (explicit_key ? explicit_key->size() : 0));
  id.append(entrypoint).append("#").append(args_hash).append("#");
  if (explicit_key) id.append(*explicit_key);
  return id;
}

FlowManager::FlowManager(std::string lease_holder, Ttl lease, uint32_t attempt_cap, std::shared_ptr<Engine> engine,
                         std::shared_ptr<Journal> journal, std::shared_ptr<const Clock> clock,
                         std::shared_ptr<const ElapsedClock> monitor_clock)
    : lease_holder_(std::move(lease_holder)),
      lease_(lease),
      attempt_cap_(attempt_cap),
      engine_(std::move(engine)),
      journal_(std::move(journal)),
      clock_(std::move(clock)),
      monitor_clock_(std::move(monitor_clock)) {}

std::expected<std::unique_ptr<FlowHandle>, VarnError> FlowManager::enter(
    std::string_view entrypoint, std::string_view args_hash, std::optional<std::string> code_hash,
    std::optional<std::string> explicit_key) const {
  return begin_or_resume(flow_id_for(entrypoint, args_hash, explicit_key), entrypoint, args_hash,
                         std::move(code_hash));
}

std::expected<std::unique_ptr<FlowHandle>, VarnError> FlowManager::begin_or_resume(
    std::string flow_id, std::string_view entrypoint, std::string_view args_hash,
    std::optional<std::string> code_hash) const {
  Journal& journal = *journal_;
  const JournalWaitLimit wait(lease_);

  if (auto begun = journal.begin_flow(NewFlow{flow_id, std::string(entrypoint), std::string(args_hash), code_hash});
      !begun) {
    return journal_failure("begin_flow", begun.error());
  }

  auto row = journal.get_flow(flow_id);
  if (!row) return journal_failure("get_flow", row.error());
  FlowStatus status = FlowStatus::running;
  if (*row) {
    // The id joins its parts unescaped, so other parts can make the same id:
    // never serve one identity another's records.
    if ((*row)->entrypoint != entrypoint || (*row)->args_hash != args_hash) {
      return std::unexpected(VarnError{
          ErrorCode::E040,
          fmt::format("flow id {} already belongs to entry point \"{}\" with argument hash \"{}\"; entry point "
                      "\"{}\" with argument hash \"{}\" cannot use it. Give the flow an explicit key, or keep "
                      "\"#\" out of entry points and argument hashes (VARN-E040)",
                      flow_id, (*row)->entrypoint, (*row)->args_hash, entrypoint, args_hash)});
    }
    status = (*row)->status;
    if (status == FlowStatus::completed) {
      auto monitor = std::make_shared<HeartbeatMonitor>(monitor_clock_, monitor_clock_->now());
      return std::unique_ptr<FlowHandle>(
          new FlowHandle(*this, std::move(flow_id), FlowStatus::completed, false, nullptr, std::move(monitor), true));
    }
    if (status == FlowStatus::dead) {
      return std::unexpected(
          VarnError{ErrorCode::E032, fmt::format("flow {} is dead; refusing to resume (VARN-E032)", flow_id)});
    }
  }

  auto marker = journal.step_at(flow_id, 0);
  if (!marker) return journal_failure("attempt lookup", marker.error());
  uint32_t attempt = 1;
  if (*marker) {
    const uint32_t previous = (*marker)->step.attempt;
    attempt = previous == std::numeric_limits<uint32_t>::max() ? previous : previous + 1;
  }

  // Past the cap the flow is marked dead, even while another holder leases it.
  if (attempt > attempt_cap_) {
    if (auto marked = journal.complete_flow(flow_id, FlowStatus::dead); !marked) {
      return journal_failure("mark-dead", marked.error());
    }
    return std::unexpected(VarnError{
        ErrorCode::E032,
        fmt::format("flow {} exceeded its {} attempt cap; marked dead (VARN-E032)", flow_id, attempt_cap_)});
  }

  if (status == FlowStatus::failed) {
    if (auto reset = journal.complete_flow(flow_id, FlowStatus::running); !reset) {
      return journal_failure("reset-to-running", reset.error());
    }
  }

  // The monitor's instant is taken before the acquisition starts: a slow call
  // must not stretch this holder's belief past the journal's expiry.
  const auto lease_instant = monitor_clock_->now();
  auto leased = journal.acquire_lease(flow_id, lease_holder_, lease_);
  if (!leased) return journal_failure("acquire_lease", leased.error());
  if (!*leased) {
    return std::unexpected(VarnError{
        ErrorCode::E030, fmt::format("flow {} is leased by another holder; not resuming (VARN-E030)", flow_id)});
  }

  const int64_t now = clock_->now_ms();
  StepRecord attempt_marker;
  attempt_marker.kind = StepKind::marker;
  attempt_marker.attempt = attempt;
  attempt_marker.outcome = StepOutcome::ok;
  attempt_marker.started_at = now;
  attempt_marker.ended_at = now;
  if (auto recorded = journal.record_step(flow_id, 0, kAttemptMarkerKey, attempt_marker); !recorded) {
    return journal_failure("attempt-counter record", recorded.error());  // the lease lapses by itself
  }

  const bool code_changed = *row && code_hash && (*row)->code_hash && *code_hash != *(*row)->code_hash;
  auto monitor = std::make_shared<HeartbeatMonitor>(monitor_clock_, lease_instant);
  auto heartbeat = LeaseHeartbeat::spawn(journal_, flow_id, lease_holder_, lease_, monitor);
  return std::unique_ptr<FlowHandle>(new FlowHandle(*this, std::move(flow_id), status, code_changed,
                                                    std::move(heartbeat), std::move(monitor), false));
}

// ---------------------------------------------------------------------------
// FlowHandle: entry, teardown, lease, journal bookkeeping.

FlowHandle::FlowHandle(const FlowManager& manager, std::string flow_id, FlowStatus status, bool code_changed,
                       std::unique_ptr<LeaseHeartbeat> heartbeat, std::shared_ptr<HeartbeatMonitor> monitor,
                       bool replay_only)
    : heartbeat_(std::move(heartbeat)),
      lease_holder_(manager.lease_holder()),
      flow_id_(std::move(flow_id)),
      lease_(manager.lease()),
      engine_(manager.engine()),
      journal_(manager.journal()),
      clock_(manager.clock()),
      monitor_(std::move(monitor)),
      code_changed_(code_changed),
      replay_only_(replay_only),
      finished_(replay_only),
      status_(status) {}

FlowHandle::~FlowHandle() {
  if (heartbeat_) heartbeat_->stop();
  heartbeat_.reset();
  if (!finished_) {
    VARN_DEBUG(kFlowLogTarget, "flow handle dropped uncompleted; left running for recovery", {"flow", flow_id_});
  }
}

bool FlowHandle::lease_lost() {
  const JournalWaitLimit wait(lease_);
  if (auto row = journal_->get_flow(flow_id_); row && *row) {
    const auto& holder = (*row)->lease_holder;
    if (!holder || *holder != lease_holder_) return true;
  }
  return monitor_->expired(lease_);
}

std::expected<void, VarnError> FlowHandle::complete(FlowStatus status) {
  finished_ = true;
  const JournalWaitLimit wait(lease_);
  // One conditional write: a holder whose flow was taken over must not stamp
  // the new holder's flow (completed would lose the new holder's later work,
  // failed its lease), even when its own lease lapses in the middle.
  auto written = journal_->complete_flow_held(flow_id_, status, lease_holder_);
  if (!written) return journal_failure("complete_flow", written.error());
  if (*written) return {};
  // Nothing changed: the flow is completed or missing (no error), or another
  // holder has it. The read only chooses the answer.
  if (auto row = journal_->get_flow(flow_id_); row && *row && (*row)->status == FlowStatus::running &&
                                                (*row)->lease_holder && *(*row)->lease_holder != lease_holder_) {
    return std::unexpected(VarnError{
        ErrorCode::E030, fmt::format("flow {} is leased by another holder; not completing (VARN-E030)", flow_id_)});
  }
  return {};
}

std::optional<std::string> FlowHandle::recorded_idempotency_key(std::string_view step_key) {
  if (replay_abandoned_ || replay_only_) return std::nullopt;
  if (seq_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  const JournalWaitLimit wait(lease_);
  auto found = journal_->step_at(flow_id_, seq_ + 1);
  if (!found || !*found) return std::nullopt;
  const KeyedStep& step = **found;
  if (step.step_key != step_key || step.step.outcome != StepOutcome::running || !step.step.payload) {
    return std::nullopt;
  }
  auto payload = decode_payload(*step.step.payload);
  if (!payload) return std::nullopt;
  return read_idempotency_key(*payload);
}

StepLookup FlowHandle::lookup_step(uint64_t seq, std::string_view key) {
  StepLookup lookup;
  if (replay_abandoned_) return lookup;
  const JournalWaitLimit wait(lease_);
  auto found = journal_->step_at(flow_id_, seq);
  if (!found) {
    VARN_WARN(kFlowLogTarget, "step_at failed; executing live", {"flow", flow_id_}, {"seq", seq},
              {"error", found.error().message()});
    return lookup;
  }
  if (!*found) return lookup;
  KeyedStep& step = **found;
  if (step.step_key == key) {
    if (step.step.outcome == StepOutcome::running) return lookup;
    lookup.kind = StepLookup::Kind::recorded;
    lookup.record = std::move(step.step);
    return lookup;
  }
  lookup.kind = StepLookup::Kind::diverged;
  lookup.recorded_key = std::move(step.step_key);
  return lookup;
}

void FlowHandle::warn_record_failed(uint64_t seq, const std::string& error) const {
  VARN_WARN(kFlowLogTarget, "record_step failed; step not journaled", {"flow", flow_id_}, {"seq", seq},
            {"error", error});
}

JournalResult<void> FlowHandle::write_step(uint64_t seq, std::string_view key, const StepRecord& record) {
  const JournalWaitLimit wait(lease_);
  return journal_->record_step(flow_id_, seq, key, record);
}

void FlowHandle::record_step(uint64_t seq, std::string_view key, const StepRecord& record) {
  if (auto written = write_step(seq, key, record); !written) warn_record_failed(seq, written.error().message());
}

void FlowHandle::record_value_step(uint64_t seq, std::string_view key, StepKind kind, JournalBytes bytes) {
  const int64_t now = clock_->now_ms();
  StepRecord record;
  record.kind = kind;
  record.attempt = 0;
  record.outcome = StepOutcome::ok;
  record.payload = std::move(bytes);
  record.started_at = now;
  record.ended_at = now;
  record_step(seq, key, record);
}

void FlowHandle::abandon_replay(std::string_view expected, std::string_view observed, NondeterminismResponse mode,
                                uint64_t seq) {
  const std::string_view mode_text = nondeterminism_mode_text(mode);
  VARN_WARN(kFlowLogTarget, "flow nondeterminism; abandoning replay", {"flow", flow_id_}, {"seq", seq},
            {"mode", mode_text}, {"expected", expected}, {"observed", observed});
  replay_abandoned_ = true;

  const int64_t now = clock_->now_ms();
  const uint64_t marker_seq = mode == NondeterminismResponse::branch ? seq + kBranchSeqOffset : seq;
  StepRecord marker;
  marker.kind = StepKind::marker;
  marker.attempt = 0;
  marker.outcome = StepOutcome::ok;
  Json observation = Json::object();
  observation["expected"] = std::string(expected);
  observation["mode"] = std::string(mode_text);
  observation["observed"] = std::string(observed);
  if (auto bytes = encode_step_payload(observation)) marker.payload = std::move(*bytes);
  marker.started_at = now;
  marker.ended_at = now;
  record_step(marker_seq, fmt::format("flow:branch:{}", mode_text), marker);
  seq_ = marker_seq + 1;
}

// ---------------------------------------------------------------------------
// Step keys and the outcomes a flow gives without executing.

std::string step_key_for_request(const Request& request) {
  std::string key = request.target;
  key.push_back('#');
  key.append(request.args_hash ? std::string_view(*request.args_hash) : std::string_view("-"));
  return key;
}

std::string_view nondeterminism_mode_text(NondeterminismResponse mode) noexcept {
  switch (mode) {
    case NondeterminismResponse::fail: return "fail";
    case NondeterminismResponse::warn: return "warn";
    case NondeterminismResponse::branch: return "branch";
  }
  return "fail";
}

namespace {

CallOutcome flow_outcome(std::string_view flow_id, uint64_t seq) {
  return CallOutcome::fresh(fmt::format("flow-{}-s{}", flow_id, seq));
}

CallOutcome flow_error(std::string_view flow_id, uint64_t seq, ErrorCode code, std::string message) {
  CallOutcome outcome = flow_outcome(flow_id, seq);
  outcome.result = std::string(kResultError);
  outcome.error = CallError{code, ErrorClass::other, std::nullopt, std::move(message), std::nullopt};
  return outcome;
}

}  // namespace

CallOutcome replayed_outcome(std::string_view flow_id, uint64_t seq, const StepRecord& record) {
  CallOutcome outcome = flow_outcome(flow_id, seq);
  outcome.attempts = record.attempt;
  if (record.outcome == StepOutcome::ok) {
    outcome.result = std::string(kResultOk);
    if (record.payload) outcome.payload = decode_payload(*record.payload);
  } else {
    outcome.result = std::string(kResultError);
    outcome.error = CallError{ErrorCode::E015, record.error_class.value_or(ErrorClass::other), std::nullopt,
                              "replayed failed step", std::nullopt};
  }
  return outcome;
}

CallOutcome divergence_outcome(std::string_view flow_id, uint64_t seq, std::string_view expected,
                               std::string_view observed) {
  return flow_error(flow_id, seq, ErrorCode::E031,
                    fmt::format("flow {} diverged at step {}: expected {}, got {} (VARN-E031)", flow_id, seq,
                                expected, observed));
}

CallOutcome unrecorded_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view step_key) {
  return flow_error(flow_id, seq, ErrorCode::E031,
                    fmt::format("flow {} replay reached unrecorded step {} ({}); the completed flow's code changed "
                                "(VARN-E031)",
                                flow_id, seq, step_key));
}

CallOutcome unjournaled_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view error) {
  return flow_error(flow_id, seq, ErrorCode::E040,
                    fmt::format("flow {} could not journal step {} before running it, so its effect was not run: "
                                "{} (VARN-E040)",
                                flow_id, seq, error));
}

CallOutcome lease_lost_outcome(std::string_view flow_id, uint64_t seq) {
  return flow_error(flow_id, seq, ErrorCode::E030,
                    fmt::format("flow {} lost its lease before step {}; another holder may be resuming it "
                                "(VARN-E030). Refusing to run the effect to avoid double execution.",
                                flow_id, seq));
}

}  // namespace varn
