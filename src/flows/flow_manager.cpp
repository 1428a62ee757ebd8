#include "flows/flow_manager.h"

#include <limits>

#include <fmt/format.h>

#include "flows/flow_outcomes.h"
#include "flows/open_flows.h"
#include "journal/journal_wait.h"

namespace varn {

namespace {

// The id joins its parts unescaped, so other parts can make the same id:
// never serve one identity another's records.
std::optional<VarnError> identity_clash(const FlowRecord& row, std::string_view flow_id, std::string_view entrypoint,
                                        std::string_view args_hash) {
  if (row.entrypoint == entrypoint && row.args_hash == args_hash) return std::nullopt;
  return VarnError{ErrorCode::E040,
                   fmt::format("flow id {} already belongs to entry point \"{}\" with argument hash \"{}\"; entry "
                               "point \"{}\" with argument hash \"{}\" cannot use it. Give the flow an explicit key, "
                               "or keep \"#\" out of entry points and argument hashes (VARN-E040)",
                               flow_id, row.entrypoint, row.args_hash, entrypoint, args_hash)};
}

// This entry's attempt number: one past the attempt marker's (1 without one).
JournalResult<uint32_t> next_attempt(Journal& journal, const std::string& flow_id) {
  auto marker = journal.step_at(flow_id, 0);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (!*marker) return 1u;
  const uint32_t previous = (*marker)->step.attempt;
  return previous == std::numeric_limits<uint32_t>::max() ? previous : previous + 1;
}

// Counts the entry: the attempt marker at sequence number 0, written under
// the lease this entry took.
JournalResult<FencedWrite> record_attempt_marker(Journal& journal, const std::string& flow_id, uint32_t attempt,
                                                 int64_t now, const LeaseFence& fence) {
  StepRecord marker;
  marker.kind = StepKind::marker;
  marker.attempt = attempt;
  marker.outcome = StepOutcome::ok;
  marker.started_at = now;
  marker.ended_at = now;
  return journal.record_step_fenced(flow_id, 0, kAttemptMarkerKey, marker, fence, true);
}

VarnError open_elsewhere(std::string_view flow_id) {
  return VarnError{ErrorCode::E030,
                   fmt::format("flow {} is open in another handle of this process; not resuming (VARN-E030)", flow_id)};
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
    std::optional<std::string> explicit_key, std::shared_ptr<OpenFlowClaim> replacing) const {
  return begin_or_resume(flow_id_for(entrypoint, args_hash, explicit_key), entrypoint, args_hash,
                         std::move(code_hash), std::move(replacing));
}

std::expected<std::unique_ptr<FlowHandle>, VarnError> FlowManager::begin_or_resume(
    std::string flow_id, std::string_view entrypoint, std::string_view args_hash,
    std::optional<std::string> code_hash, std::shared_ptr<OpenFlowClaim> replacing) const {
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
    if (auto clash = identity_clash(**row, flow_id, entrypoint, args_hash)) return std::unexpected(std::move(*clash));
    status = (*row)->status;
    if (status == FlowStatus::completed) return replay_only_handle(std::move(flow_id));
    if (status == FlowStatus::dead) {
      return std::unexpected(
          VarnError{ErrorCode::E032, fmt::format("flow {} is dead; refusing to resume (VARN-E032)", flow_id)});
    }
  }

  auto attempt = next_attempt(journal, flow_id);
  if (!attempt) return journal_failure("attempt lookup", attempt.error());
  // Past the cap the flow is marked dead, even while another holder leases it.
  if (*attempt > attempt_cap_) {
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

  // Every handle of this process leases under the same holder text: another
  // live handle of the process on this journal is refused here, as a lease
  // held elsewhere is (the journal refuses one on any other store id). The
  // claim goes with any failure below.
  std::shared_ptr<OpenFlowClaim> claim =
      OpenFlowClaim::take(journal.store_id(), lease_holder_, flow_id, std::move(replacing));
  if (!claim) return std::unexpected(open_elsewhere(flow_id));

  // The monitor's instant is taken before the acquisition starts: a slow call
  // must not stretch this holder's belief past the journal's expiry.
  const auto lease_instant = monitor_clock_->now();
  // Every acquisition advances the lease generation: this entry's writes
  // name it, so a holder displaced since (of any holder text) writes nothing.
  // A live lease under this process's holder text is refused unless it is the
  // one a handle of this process left behind (dropped, displaced or being
  // replaced).
  auto leased = journal.take_lease(flow_id, lease_holder_, lease_, claim->superseding());
  if (!leased) return journal_failure("acquire_lease", leased.error());
  const auto leased_elsewhere = [&] {
    return std::unexpected(VarnError{
        ErrorCode::E030, fmt::format("flow {} is leased by another holder; not resuming (VARN-E030)", flow_id)});
  };
  if (!*leased) return leased_elsewhere();
  const LeaseFence fence{lease_holder_, **leased};

  auto recorded = record_attempt_marker(journal, flow_id, *attempt, clock_->now_ms(), fence);
  if (!recorded) return journal_failure("attempt-counter record", recorded.error());  // the lease lapses by itself
  if (*recorded == FencedWrite::lease_lost) return leased_elsewhere();

  const bool code_changed = *row && code_hash && (*row)->code_hash && *code_hash != *(*row)->code_hash;
  auto monitor = std::make_shared<HeartbeatMonitor>(monitor_clock_, lease_instant);
  // Another handle entered after the one this entry replaces was dropped:
  // it has the flow; this entry's lease lapses by itself.
  if (!claim->enter_for(monitor, lease_, fence.generation)) return std::unexpected(open_elsewhere(flow_id));
  auto heartbeat = LeaseHeartbeat::spawn(journal_, flow_id, fence, lease_, monitor);
  return std::unique_ptr<FlowHandle>(new FlowHandle(*this, std::move(flow_id), status, code_changed,
                                                    std::move(heartbeat), std::move(monitor), false,
                                                    std::move(claim), fence.generation));
}

std::unique_ptr<FlowHandle> FlowManager::replay_only_handle(std::string flow_id) const {
  auto monitor = std::make_shared<HeartbeatMonitor>(monitor_clock_, monitor_clock_->now());
  return std::unique_ptr<FlowHandle>(
      new FlowHandle(*this, std::move(flow_id), FlowStatus::completed, false, nullptr, std::move(monitor), true,
                     nullptr, 0));
}

}  // namespace varn
