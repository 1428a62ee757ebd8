#include "flows/flow_handle.h"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "engine/engine.h"
#include "flows/flow_log.h"
#include "flows/flow_manager.h"
#include "flows/step_payload.h"
#include "journal/journal_wait.h"
#include "support/blocking.h"
#include "support/log.h"

namespace varn {

// ---------------------------------------------------------------------------
// Step keys and the divergence modes' texts.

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

// ---------------------------------------------------------------------------
// Entry, teardown, lease, journal bookkeeping.

FlowHandle::FlowHandle(const FlowManager& manager, std::string flow_id, FlowStatus status, bool code_changed,
                       std::unique_ptr<LeaseHeartbeat> heartbeat, std::shared_ptr<HeartbeatMonitor> monitor,
                       bool replay_only, std::shared_ptr<OpenFlowClaim> claim, int64_t lease_generation)
    : heartbeat_(std::move(heartbeat)),
      claim_(std::move(claim)),
      fence_{manager.lease_holder(), lease_generation},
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
  // Another handle of this process may open the flow now; left open, its
  // lease is known to belong to no live handle.
  if (claim_) claim_->release(/*left_open=*/!finished_);
  if (!finished_) {
    VARN_DEBUG(kFlowLogTarget, "flow handle dropped uncompleted; left running for recovery", {"flow", flow_id_});
  }
}

bool FlowHandle::lease_lost() {
  // Whether the journal still names this handle's lease is not read here:
  // every write of a step is fenced by that lease, and a stale holder's
  // `running` record is refused before its effect runs. What needs no round
  // trip is judged here: the time since the last successful renewal.
  // Renewals that came late (a loaded machine, a slow journal round trip)
  // lose nothing when nobody took the lease meanwhile: the renewal says.
  const bool lost = monitor_->expired(lease_) && !renew_stale_lease();
  // The journal cannot tell this process's handles apart: the claim can.
  if (claim_ && !claim_->keep(lost)) return true;
  return lost;
}

bool FlowHandle::lose_flow() {
  if (claim_) (void)claim_->keep(true);
  return true;
}

bool FlowHandle::renew_stale_lease() {
  if (replay_only_) return false;
  const auto before = monitor_->clock().now();
  auto renewed = journal_->renew_lease(flow_id_, fence_, lease_);
  if (!renewed || !*renewed) return false;
  monitor_->touch_at(before);
  return !monitor_->expired(lease_);
}

std::expected<void, VarnError> FlowHandle::complete(FlowStatus status) {
  // Stopped first: a renewal racing the completion would find the flow no
  // longer running and report a lease lost that nobody took.
  if (heartbeat_) heartbeat_->stop();
  const JournalWaitLimit wait(lease_);
  // One conditional write: a holder whose flow was taken over must not stamp
  // the new holder's flow (completed would lose the new holder's later work,
  // failed its lease), nor relabel a status another entry decided (a flow
  // marked dead over this handle's lease), even when its own lease lapses in
  // the middle.
  auto written = journal_->complete_flow_held(flow_id_, status, fence_);
  if (!written) {
    // Not written: the flow stays open on this handle, still claimed, its
    // lease kept alive, so that the program's next call completes it.
    if (!replay_only_) heartbeat_ = LeaseHeartbeat::spawn(journal_, flow_id_, fence_, lease_, monitor_);
    return journal_failure("complete_flow", written.error());
  }
  finished_ = true;
  // The flow stays claimed until its status is written: another handle of
  // this process entering meanwhile is refused, never let in on a flow that
  // is being closed (it would read it running, and its steps would be
  // refused).
  if (claim_) claim_->release(/*left_open=*/false);
  if (*written) return {};
  // Nothing changed: the flow is missing (no error), completed (no error for
  // a replay-only handle, whose flow it was at entry), dead, or another entry
  // has it. The read only chooses the answer.
  auto row = journal_->get_flow(flow_id_);
  if (!row || !*row) return {};
  if ((*row)->status == FlowStatus::completed) {
    if (replay_only_) return {};
    return std::unexpected(VarnError{
        ErrorCode::E030,
        fmt::format("flow {} was completed by another holder after this one lost its lease; not completing "
                    "(VARN-E030)",
                    flow_id_)});
  }
  if ((*row)->status == FlowStatus::dead) {
    return std::unexpected(
        VarnError{ErrorCode::E032, fmt::format("flow {} is dead; not completing (VARN-E032)", flow_id_)});
  }
  return std::unexpected(VarnError{
      ErrorCode::E030, fmt::format("flow {} is leased by another holder; not completing (VARN-E030)", flow_id_)});
}

void FlowHandle::give_back_step(uint64_t seq, std::string step_key) {
  if (seq == 0) return;
  seq_ = seq - 1;
  given_back_ = GivenBack{seq, std::move(step_key)};
}

void FlowHandle::pass_given_back(std::string_view step_key) {
  if (!given_back_ || given_back_->step_key == step_key) return;  // the same key takes it over
  if (given_back_->seq == seq_ + 1) ++seq_;  // it keeps its number
  given_back_.reset();
}

std::optional<std::string> FlowHandle::recorded_idempotency_key(std::string_view step_key) {
  if (replay_only_ || seq_ >= std::numeric_limits<uint64_t>::max() - 1) return std::nullopt;
  // The step the call will take (take_seq), and whether it is one this run
  // cut off and gave back, whose record is this run's own.
  const bool given_back = given_back_ && given_back_->seq == seq_ + 1;
  const bool taking_over = given_back && given_back_->step_key == step_key;
  if (replay_abandoned_ && !taking_over) return std::nullopt;
  const JournalWaitLimit wait(lease_);
  const uint64_t at = given_back && !taking_over ? seq_ + 2 : seq_ + 1;
  auto found = journal_->step_at(flow_id_, at);
  if (!found || !*found) return std::nullopt;
  if ((*found)->step_key != step_key && !replay_abandoned_) {
    // The call may be one an earlier run made past its departure here.
    StepLookup departed{StepLookup::Kind::diverged, std::move((*found)->step), std::move((*found)->step_key), {}};
    auto marker = marked_departure(at, step_key, departed);
    if (!marker || !*marker || **marker == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    found = journal_->step_at(flow_id_, **marker + 1);
    if (!found || !*found) return std::nullopt;
  }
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
    // Run live, a step already done would run twice and its record be
    // overwritten: the step is refused instead.
    VARN_WARN(kFlowLogTarget, "step_at failed; step not run", {"flow", flow_id_}, {"seq", seq},
              {"error", found.error().message()});
    lookup.kind = StepLookup::Kind::unreadable;
    lookup.error = found.error().message();
    return lookup;
  }
  if (!*found) return lookup;
  return lookup_found(std::move(**found), key);
}

StepLookup FlowHandle::lookup_found(KeyedStep found, std::string_view key) {
  StepLookup lookup;
  if (found.step_key == key) {
    if (found.step.outcome == StepOutcome::running) return lookup;
    lookup.kind = StepLookup::Kind::recorded;
    lookup.record = std::move(found.step);
    return lookup;
  }
  lookup.kind = StepLookup::Kind::diverged;
  lookup.recorded_key = std::move(found.step_key);
  lookup.record = std::move(found.step);
  return lookup;
}

namespace {

// Whether a recorded step is the departure marker of `mode` written for a
// call under `observed`.
bool departure_marker_for(std::string_view step_key, const StepRecord& record, std::string_view mode,
                          std::string_view observed) {
  if (record.kind != StepKind::marker || !record.payload || !step_key.starts_with(kBranchMarkerPrefix) ||
      step_key.substr(kBranchMarkerPrefix.size()) != mode) {
    return false;
  }
  const std::optional<Json> payload = decode_payload(*record.payload);
  if (!payload || !payload->is_object()) return false;
  const auto found = payload->find("observed");
  return found != payload->end() && found->is_string() && found->get_ref<const std::string&>() == observed;
}

}  // namespace

std::expected<std::optional<uint64_t>, std::string> FlowHandle::marked_departure(uint64_t seq, std::string_view key,
                                                                                 const StepLookup& lookup) {
  if (departure_marker_for(lookup.recorded_key, lookup.record, "warn", key)) return seq;
  if (seq > std::numeric_limits<uint64_t>::max() - kBranchSeqOffset) return std::nullopt;
  const JournalWaitLimit wait(lease_);
  auto branched = journal_->step_at(flow_id_, seq + kBranchSeqOffset);
  if (!branched) return std::unexpected(branched.error().message());
  if (*branched && departure_marker_for((*branched)->step_key, (*branched)->step, "branch", key)) {
    return seq + kBranchSeqOffset;
  }
  return std::nullopt;
}

StepLookup FlowHandle::next_step(std::string_view key, uint64_t& seq) {
  seq = seq_ + 1;
  return follow_departures(lookup_step(seq, key), key, seq);
}

StepLookup FlowHandle::follow_departures(StepLookup lookup, std::string_view key, uint64_t& seq) {
  // An earlier run of this code departed here, for this call, and went on
  // past its marker: what it recorded there is this run's to replay. Marking
  // the departure again would run those steps a second time.
  while (lookup.kind == StepLookup::Kind::diverged) {
    auto marker = marked_departure(seq, key, lookup);
    if (!marker) {
      VARN_WARN(kFlowLogTarget, "step_at failed; step not run", {"flow", flow_id_}, {"seq", seq},
                {"error", marker.error()});
      lookup.kind = StepLookup::Kind::unreadable;
      lookup.error = std::move(marker.error());
      break;
    }
    if (!*marker) break;
    seq_ = **marker;
    seq = seq_ + 1;
    lookup = lookup_step(seq, key);
  }
  return lookup;
}

std::optional<StepLookup> FlowHandle::begin_step_at_once(std::string_view key, const StepRecord& step,
                                                         uint64_t& seq, std::optional<FencedWrite>& begun,
                                                         StepRowVersion& version) {
  // Only a step that would be looked up and then written live: not under
  // replay only nor past an abandoned replay (no lookup there), and not on
  // a stale lease view (a recorded step replays without the lease).
  if (replay_only_ || replay_abandoned_ || !journal_->combines_operations()) return std::nullopt;
  // The lease test may wait for a lock the process's other flows share:
  // what the caller holds (the interpreter lock) is given up first, as the
  // journal's statement would give it up.
  before_blocking();
  if (lease_lost()) return std::nullopt;
  seq = seq_ + 1;
  auto head = [&] {
    const JournalWaitLimit wait(lease_);
    return journal_->begin_step(flow_id_, seq, key, step, fence_, &version);
  }();
  // A failed head goes again as a lookup and a write, so a failure says
  // which of the two failed, as it does without the journal's help.
  if (!head || !*head) return std::nullopt;
  if ((*head)->found) return follow_departures(lookup_found(std::move(*(*head)->found), key), key, seq);
  begun = (*head)->write;
  return StepLookup{};
}

void FlowHandle::warn_record_failed(uint64_t seq, const std::string& error) const {
  VARN_WARN(kFlowLogTarget, "record_step failed; step not journaled", {"flow", flow_id_}, {"seq", seq},
            {"error", error});
}

JournalResult<FencedWrite> FlowHandle::write_step(uint64_t seq, std::string_view key, const StepRecord& record,
                                                  bool replace_finished, StepRowVersion* version) {
  const JournalWaitLimit wait(lease_);
  // A run that abandoned its replay writes over the old run's records.
  return journal_->record_step_fenced(flow_id_, seq, key, record, fence_, replace_finished || replay_abandoned_,
                                      version);
}

bool FlowHandle::record_step(uint64_t seq, std::string_view key, const StepRecord& record, bool replace_finished,
                             StepRowVersion* version) {
  auto written = write_step(seq, key, record, replace_finished, version);
  if (!written) {
    warn_record_failed(seq, written.error().message());
    return true;
  }
  if (*written == FencedWrite::lease_lost) return !lose_flow();
  return true;
}

namespace {

// A clock read's or random draw's record: finished, stamped `now`.
StepRecord value_record(StepKind kind, JournalBytes bytes, int64_t now) {
  StepRecord record;
  record.kind = kind;
  record.attempt = 0;
  record.outcome = StepOutcome::ok;
  record.payload = std::move(bytes);
  record.started_at = now;
  record.ended_at = now;
  return record;
}

}  // namespace

bool FlowHandle::record_value_step(uint64_t seq, std::string_view key, StepKind kind, JournalBytes bytes) {
  return record_step(seq, key, value_record(kind, std::move(bytes), clock_->now_ms()));
}

bool FlowHandle::abandon_replay(std::string_view expected, std::string_view observed, NondeterminismResponse mode,
                                uint64_t seq) {
  const std::string_view mode_text = nondeterminism_mode_text(mode);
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
  // Under warn the marker takes the place of the record it departs from.
  if (!record_step(marker_seq, fmt::format("{}{}", kBranchMarkerPrefix, mode_text), marker, true)) return false;
  replay_abandoned_ = true;
  seq_ = marker_seq + 1;
  // Said once the marker is written: a holder that lost the flow abandons
  // nothing (its marker is refused).
  VARN_WARN(kFlowLogTarget, "flow nondeterminism; abandoning replay", {"flow", flow_id_}, {"seq", seq},
            {"mode", mode_text}, {"expected", expected}, {"observed", observed});
  return true;
}

// ---------------------------------------------------------------------------
// Divergence.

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
  pass_given_back(key);
  uint64_t seq = 0;
  // Where the journal can, the lookup writes the value where no step stands.
  std::optional<FencedWrite> written;
  StepRowVersion version;
  std::optional<StepLookup> at_once;
  if (journal_->combines_operations()) {
    at_once = begin_step_at_once(key, value_record(kind, live, clock_->now_ms()), seq, written, version);
  }
  StepLookup lookup = at_once ? std::move(*at_once) : next_step(key, seq);
  // Refusals that wrote nothing and gave nothing keep the number free.
  if (lookup.kind == StepLookup::Kind::unreadable) {
    return std::unexpected(unreadable_step_error(flow_id_, seq, lookup.error));
  }
  seq_ = seq;
  given_back_.reset();
  if (written) {
    if (*written == FencedWrite::written) return live;
    // A stale holder's record would take the place of the new holder's.
    lose_flow();
    seq_ = seq - 1;
    return std::unexpected(value_lease_lost_error(flow_id_, seq));
  }
  if (replay_only_) {
    if (lookup.kind == StepLookup::Kind::recorded) return std::move(lookup.record.payload).value_or(JournalBytes{});
    return std::unexpected(unrecorded_step_error(flow_id_, seq, key));
  }
  switch (lookup.kind) {
    case StepLookup::Kind::recorded:
      return std::move(lookup.record.payload).value_or(JournalBytes{});
    case StepLookup::Kind::live:
      // A stale holder's record would take the place of the new holder's.
      if (lease_lost() || !record_value_step(seq, key, kind, live)) {
        seq_ = seq - 1;
        return std::unexpected(value_lease_lost_error(flow_id_, seq));
      }
      return live;
    case StepLookup::Kind::diverged:
    case StepLookup::Kind::unreadable:
      break;
  }
  const NondeterminismResponse mode = divergence_mode();
  if (mode == NondeterminismResponse::fail) {
    return std::unexpected(divergence_error(flow_id_, seq, lookup.recorded_key, key));
  }
  if (lease_lost() || !abandon_replay(lookup.recorded_key, key, mode, seq)) {
    seq_ = seq - 1;
    return std::unexpected(value_lease_lost_error(flow_id_, seq));
  }
  if (!record_value_step(seq_, key, kind, live)) {
    const uint64_t refused = seq_--;
    return std::unexpected(value_lease_lost_error(flow_id_, refused));
  }
  return live;
}

std::expected<int64_t, VarnError> FlowHandle::journal_time(std::string_view key, int64_t now_ms) {
  JournalBytes live = encode_step_payload(Json(now_ms)).value_or(JournalBytes{});
  auto bytes = journal_value(key, StepKind::time, std::move(live));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::optional<Json> value = decode_payload(*bytes);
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
  return journal_value(key, StepKind::random, JournalBytes(data.begin(), data.end()));
}

// ---------------------------------------------------------------------------
// Call steps.

CallOutcome FlowHandle::refuse_lost_lease(uint64_t seq) const {
  VARN_WARN(kFlowLogTarget, "lease lost before live step; refusing to double-execute (VARN-E030)", {"flow", flow_id_},
            {"seq", seq});
  return lease_lost_outcome(flow_id_, seq);
}

Task<FlowStepResult> FlowHandle::execute_step(Request request, Effect& effect) {
  return execute_step_with_idempotency_key(std::move(request), effect, std::nullopt);
}

Task<FlowStepResult> FlowHandle::execute_step_with_idempotency_key(Request request, Effect& effect,
                                                                   std::optional<std::string> idempotency_key) {
  std::string step_key = step_key_for_request(request);
  pass_given_back(step_key);
  uint64_t seq = 0;
  StepRecord running;
  running.kind = StepKind::effect;
  running.attempt = 0;
  running.outcome = StepOutcome::running;
  running.started_at = clock_->now_ms();
  if (idempotency_key) {
    if (auto bytes = encode_step_payload(idempotency_key_payload(*idempotency_key))) running.payload = std::move(*bytes);
  }
  std::optional<FencedWrite> begun;
  StepRowVersion version;
  std::optional<StepLookup> at_once = begin_step_at_once(step_key, running, seq, begun, version);
  StepLookup lookup = at_once ? std::move(*at_once) : next_step(step_key, seq);
  // Not run and nothing written: the number stays free for the next step.
  if (lookup.kind == StepLookup::Kind::unreadable) {
    co_return FlowStepResult{unreadable_step_outcome(flow_id_, seq, lookup.error), false};
  }
  seq_ = seq;
  given_back_.reset();
  if (replay_only_) {
    if (lookup.kind == StepLookup::Kind::recorded) co_return FlowStepResult{replayed_outcome(flow_id_, seq, lookup.record), true};
    co_return FlowStepResult{unrecorded_step_outcome(flow_id_, seq, step_key), false};
  }
  switch (lookup.kind) {
    case StepLookup::Kind::recorded:
      co_return FlowStepResult{replayed_outcome(flow_id_, seq, lookup.record), true};
    case StepLookup::Kind::live:
      co_return co_await execute_step_live(seq, std::move(step_key), std::move(request), effect, std::move(running),
                                           begun, version);
    case StepLookup::Kind::diverged:
    case StepLookup::Kind::unreadable:
      break;
  }
  const NondeterminismResponse mode = divergence_mode();
  if (mode == NondeterminismResponse::fail) {
    co_return FlowStepResult{divergence_outcome(flow_id_, seq, lookup.recorded_key, step_key), false};
  }
  // A stale holder's marker would land among the new holder's records.
  if (lease_lost() || !abandon_replay(lookup.recorded_key, step_key, mode, seq)) {
    seq_ = seq - 1;
    co_return FlowStepResult{refuse_lost_lease(seq), false};
  }
  co_return co_await execute_step_live(seq_, std::move(step_key), std::move(request), effect, std::move(running));
}

Task<FlowStepResult> FlowHandle::execute_step_live(uint64_t seq, std::string key, Request request, Effect& effect,
                                                   StepRecord record, std::optional<FencedWrite> begun_at_once,
                                                   StepRowVersion version) {
  // Each refusal before the effect runs gives the number back (the step
  // wrote nothing and ran nothing): the program's next step takes it.
  if (!begun_at_once && lease_lost()) {
    seq_ = seq - 1;
    co_return FlowStepResult{refuse_lost_lease(seq), false};
  }
  // Without its `running` record a step that crashed mid-call would look
  // never started, and a resume would run it without its recorded key.
  // The version the `running` write leaves: the finished write, over a row
  // nobody wrote since, need not read the fence again under a lock.
  JournalResult<FencedWrite> begun = begun_at_once ? JournalResult<FencedWrite>(*begun_at_once) : [&] {
    record.started_at = clock_->now_ms();
    return write_step(seq, key, record, false, &version);
  }();
  if (!begun) {
    const std::string error = begun.error().message();
    VARN_WARN(kFlowLogTarget, "record_step failed; step not run", {"flow", flow_id_}, {"seq", seq},
              {"error", error});
    seq_ = seq - 1;
    co_return FlowStepResult{unjournaled_step_outcome(flow_id_, seq, error), false};
  }
  if (*begun == FencedWrite::lease_lost) {
    seq_ = seq - 1;
    lose_flow();
    co_return FlowStepResult{refuse_lost_lease(seq), false};
  }
  if (*begun == FencedWrite::finished_kept) {
    VARN_WARN(kFlowLogTarget, "step already finished in the journal; step not run", {"flow", flow_id_},
              {"seq", seq});
    seq_ = seq - 1;
    co_return FlowStepResult{finished_kept_outcome(flow_id_, seq), false};
  }

  // The idempotency key stays in the running record; the engine never sees it.
  const pid_t begun_in = ::getpid();
  // Cut off inside the engine call (the task abandoned at a wait, or unwound
  // by an effect that stopped the program), the step stays `running` and
  // gives its number back; the handle is still this step's then.
  struct CutOff {
    FlowHandle& handle;
    uint64_t seq;
    const std::string& key;
    bool armed = true;
    ~CutOff() {
      if (armed) handle.give_back_step(seq, key);
    }
  } cut_off{*this, seq, key};
  CallOutcome outcome = co_await engine_->execute(std::move(request), effect);
  cut_off.armed = false;
  // An effect that forked and let its child return: the child's result is not
  // what the parent's program sees, and the parent records its own.
  if (::getpid() != begun_in) co_return FlowStepResult{forked_child_outcome(flow_id_, seq, begun_in), false, true};

  record.ended_at = clock_->now_ms();
  record.attempt = outcome.attempts;
  record.payload.reset();
  if (outcome.is_ok()) {
    record.outcome = StepOutcome::ok;
    if (outcome.payload) {
      auto bytes = encode_step_payload(*outcome.payload);
      if (!bytes) {
        // Stored without its payload the step would replay as ok with none:
        // leave it running, so a resume executes it again.
        warn_record_failed(seq, bytes.error());
        co_return FlowStepResult{std::move(outcome), false};
      }
      record.payload = std::move(*bytes);
    }
  } else {
    record.outcome = StepOutcome::error;
    if (outcome.error) record.error_class = outcome.error->error_class;
  }
  if (!record_step(seq, key, record, false, &version)) {
    // Another holder took the flow while the effect ran: its record stands.
    VARN_WARN(kFlowLogTarget, "lease lost during live step; its result is not recorded (VARN-E030)",
              {"flow", flow_id_}, {"seq", seq});
    co_return FlowStepResult{displaced_step_outcome(flow_id_, seq, outcome.attempts), false};
  }
  co_return FlowStepResult{std::move(outcome), false};
}

}  // namespace varn
