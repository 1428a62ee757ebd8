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
uint32_t attempt_after(const std::optional<KeyedStep>& marker) {
  if (!marker) return 1u;
  const uint32_t previous = marker->step.attempt;
  return previous == std::numeric_limits<uint32_t>::max() ? previous : previous + 1;
}

// The attempt marker that counts an entry, at sequence number 0.
StepRecord attempt_marker(uint32_t attempt, int64_t now) {
  StepRecord marker;
  marker.kind = StepKind::marker;
  marker.attempt = attempt;
  marker.outcome = StepOutcome::ok;
  marker.started_at = now;
  marker.ended_at = now;
  return marker;
}

// What an entry reads before it decides: the flow's row (begun when new)
// and, where the journal read it with them in one statement, the attempt
// number. Where that statement fails (writing nothing) the separate calls
// are made, and a failure names the call that failed.
struct EntryRead {
  std::optional<FlowRecord> row;
  std::optional<uint32_t> attempt;
};

std::expected<EntryRead, VarnError> read_entry(Journal& journal, const NewFlow& new_flow) {
  auto together = journal.combines_operations() ? journal.enter_flow_row(new_flow)
                                                : JournalResult<std::optional<FlowEntryRow>>();
  if (together && *together) return EntryRead{std::move((*together)->flow), attempt_after((*together)->step_zero)};
  if (auto begun = journal.begin_flow(new_flow); !begun) return journal_failure("begin_flow", begun.error());
  auto row = journal.get_flow(new_flow.flow_id);
  if (!row) return journal_failure("get_flow", row.error());
  return EntryRead{std::move(*row), std::nullopt};
}

// Takes the lease and counts the entry under it: the generation, or none
// when the lease was refused or lost before the marker was written. In one
// statement where the journal can; where that fails (writing nothing), by
// the separate calls, whose failures name them.
std::expected<std::optional<int64_t>, VarnError> lease_and_count(Journal& journal, const std::string& flow_id,
                                                                 const std::string& holder, Ttl lease,
                                                                 std::optional<int64_t> superseding,
                                                                 uint32_t attempt, const Clock& clock) {
  if (journal.combines_operations()) {
    auto together = journal.take_lease_marked(flow_id, holder, lease, superseding, kAttemptMarkerKey,
                                              attempt_marker(attempt, clock.now_ms()));
    if (together && *together) return **together;
  }
  auto leased = journal.take_lease(flow_id, holder, lease, superseding);
  if (!leased) return journal_failure("acquire_lease", leased.error());
  if (!*leased) return std::optional<int64_t>();
  const LeaseFence fence{holder, **leased};
  // Stamped once the lease is this entry's, as the entry's own time.
  auto recorded = journal.record_step_fenced(flow_id, 0, kAttemptMarkerKey, attempt_marker(attempt, clock.now_ms()),
                                             fence, true);
  if (!recorded) return journal_failure("attempt-counter record", recorded.error());  // the lease lapses by itself
  if (*recorded == FencedWrite::lease_lost) return std::optional<int64_t>();
  return *leased;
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

  auto read = read_entry(journal, NewFlow{flow_id, std::string(entrypoint), std::string(args_hash), code_hash});
  if (!read) return std::unexpected(std::move(read.error()));
  const std::optional<FlowRecord>& row = read->row;
  FlowStatus status = FlowStatus::running;
  if (row) {
    if (auto clash = identity_clash(*row, flow_id, entrypoint, args_hash)) return std::unexpected(std::move(*clash));
    status = row->status;
    if (status == FlowStatus::completed) return replay_only_handle(std::move(flow_id));
    if (status == FlowStatus::dead) {
      return std::unexpected(
          VarnError{ErrorCode::E032, fmt::format("flow {} is dead; refusing to resume (VARN-E032)", flow_id)});
    }
  }

  if (!read->attempt) {
    auto marker = journal.step_at(flow_id, 0);
    if (!marker) return journal_failure("attempt lookup", marker.error());
    read->attempt = attempt_after(*marker);
  }
  const uint32_t attempt = *read->attempt;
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
  // The entry is counted by its attempt marker, written under that lease.
  auto leased = lease_and_count(journal, flow_id, lease_holder_, lease_, claim->superseding(), attempt, *clock_);
  if (!leased) return std::unexpected(std::move(leased.error()));
  if (!*leased) {
    return std::unexpected(VarnError{
        ErrorCode::E030, fmt::format("flow {} is leased by another holder; not resuming (VARN-E030)", flow_id)});
  }
  const LeaseFence fence{lease_holder_, **leased};

  const bool code_changed = row && code_hash && row->code_hash && *code_hash != *row->code_hash;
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
