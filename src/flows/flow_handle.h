// FlowHandle: one open durable flow. It numbers the flow's steps, substitutes
// recorded ones, answers a departure from the record (nondeterminism) by the
// policy, runs live steps through the engine between a `running` record and
// a terminal record, journals clock reads and random draws as value steps,
// peeks the idempotency key of an interrupted step, and completes the flow.
//
// Built by FlowManager::enter in one of two modes:
// - live: the flow's lease is held and a heartbeat thread renews it;
// - replay-only: the flow was completed at entry; steps are served from the
//   journal only, nothing is written.
//
// Ownership and threads: the handle owns its heartbeat (and so the thread);
// the engine, journal, flow clock and heartbeat monitor are shared. One
// caller at a time (the binding keeps it behind its active-flow lock); every
// step operation modifies it. Step execution is a Task that may resume on
// another thread and may be destroyed at any suspension: the handle stays
// usable, and a step whose `running` record was written stays `running`, as
// after a crash, and gives its number back (give_back_step). Destruction
// (teardown) may happen on any thread: it stops and joins the heartbeat and
// leaves an uncompleted flow running, its lease lapsing by itself, for a
// later entry to resume.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flows/flow_outcomes.h"
#include "flows/heartbeat.h"
#include "flows/open_flows.h"
#include "journal/journal.h"
#include "policy/policy.h"
#include "records/call_outcome.h"
#include "records/effect.h"
#include "records/error_code.h"
#include "records/request.h"
#include "runtime/task.h"

namespace varn {

class Engine;
class FlowManager;

// What looking a step up in the journal found.
struct StepLookup {
  enum class Kind {
    recorded,  // a terminal step under the same key: substitute it
    live,      // nothing usable: execute the step
    diverged,  // a step under another key
    unreadable,  // the journal could not be read: the step must not run
  };
  Kind kind = Kind::live;
  StepRecord record;         // recorded, diverged
  std::string recorded_key;  // diverged
  std::string error;         // unreadable: the journal's message
};

// A step's outcome, and whether it was substituted from the journal.
struct FlowStepResult {
  CallOutcome outcome;
  bool replayed = false;
  // The outcome's error is to be raised, not given as the call's outcome:
  // the step was begun in the parent of this forked process, whose call
  // goes on there.
  bool raise_error = false;
};

// The step key of a call: target, "#", and the args_hash or "-".
std::string step_key_for_request(const Request& request);

// "warn" or "branch" ("fail" for completeness).
std::string_view nondeterminism_mode_text(NondeterminismResponse mode) noexcept;

// Where a branch's divergence marker and later steps go: this far past the
// diverging sequence number.
inline constexpr uint64_t kBranchSeqOffset = 1'000'000;
// The departure marker's step key: this and the mode text.
inline constexpr std::string_view kBranchMarkerPrefix = "flow:branch:";

class FlowHandle {
 public:
  FlowHandle(const FlowHandle&) = delete;
  FlowHandle& operator=(const FlowHandle&) = delete;
  // Teardown: stops and joins the heartbeat; an uncompleted flow is left
  // running for recovery (a debug record says so).
  ~FlowHandle();

  const std::string& flow_id() const noexcept { return flow_id_; }
  FlowStatus status_at_entry() const noexcept { return status_; }
  bool replay_only() const noexcept { return replay_only_; }
  bool code_changed() const noexcept { return code_changed_; }
  bool replay_abandoned() const noexcept { return replay_abandoned_; }
  bool finished() const noexcept { return finished_; }
  bool has_heartbeat() const noexcept { return heartbeat_ != nullptr; }
  // The live handle's hold on its flow in this process (none when
  // replay-only): what an entry that replaces this handle passes on.
  const std::shared_ptr<OpenFlowClaim>& claim() const noexcept { return claim_; }
  // The sequence number of the last step taken (0 before the first).
  uint64_t seq() const noexcept { return seq_; }
  // The lease this handle writes under (generation 0 when replay-only).
  const LeaseFence& lease_fence() const noexcept { return fence_; }

  // Runs one intercepted call as the flow's next step: substituted from its
  // record, refused (divergence under fail, unrecorded step of a completed
  // flow, a record that could not be read, lost lease, a `running` record
  // the journal would not take) or executed live through Engine::execute.
  // A step refused before it wrote or ran anything gives its sequence number
  // back: the next step takes it. A terminal record the journal refuses
  // because another holder took the flow meanwhile gives VARN-E030 (the
  // effect ran; the other holder's record stands). A lost lease is found before
  // anything is written, a divergence marker included. A terminal record that cannot be
  // written leaves the step `running` (a resume runs it again with its
  // recorded key) and is logged as a warning; the outcome is returned. A
  // child forked while the step ran (its effect forked and the child went on)
  // never records it: its result says to raise VARN-E040, and the parent
  // records its own result. Never fails;
  // the idempotency key lives only in the step's `running` record. Works for
  // both effect forms; the effect must outlive the task.
  Task<FlowStepResult> execute_step_with_idempotency_key(Request request, Effect& effect,
                                                         std::optional<std::string> idempotency_key);
  Task<FlowStepResult> execute_step(Request request, Effect& effect);

  // Value steps: a clock read (the recorded time on replay, else now_ms) and
  // a random draw (the recorded bytes on replay, else `data`). VARN-E031 for
  // a divergence under fail or an unrecorded step of a completed flow;
  // VARN-E030, with nothing written, when a value is to be recorded after
  // the lease was lost; VARN-E040 when its record could not be read (those
  // two give the sequence number back). A value that cannot be journaled is
  // returned live (a warning says so). Blocking; no engine call.
  std::expected<int64_t, VarnError> journal_time(std::string_view key, int64_t now_ms);
  std::expected<JournalBytes, VarnError> journal_random(std::string_view key, std::span<const uint8_t> data);

  // Gives the number of call step `seq` (its number, seq() right after it)
  // back: its caller saw the step cut off, its awaitable cancelled or its
  // effect stopping the program, whether or not it went on to finish. The
  // program goes on from where it saw it stop, so the step's number goes to
  // the next step the program takes. When that step has the same step key
  // it takes the cut step over, as a resume after a crash would: a `running`
  // record runs again (with its recorded idempotency key), a finished one is
  // substituted. A step under another key leaves the cut step its number and
  // takes the next one. A step cut off inside its engine call (its task
  // abandoned, or unwound) gives its number back by itself.
  void give_back_step(uint64_t seq, std::string step_key);

  // The idempotency key kept by a `running` record under `step_key` at the
  // next sequence number (past a departure an earlier run marked there for
  // this call), or none. Moves nothing; never fails.
  std::optional<std::string> recorded_idempotency_key(std::string_view step_key);

  // Stops the heartbeat, then stamps the flow completed or failed, only
  // while this handle's lease (holder and generation) is the one recorded. A
  // flow another entry took over (leased by another holder, reset, or
  // failed) is left alone (VARN-E030), a flow marked dead meanwhile too
  // (VARN-E032); then the handle counts as finished, and the flow is free for
  // another handle of this process. A journal failure is VARN-E040 and
  // leaves the flow open on the handle (its lease and heartbeat kept), so a
  // later call completes it or fails again: never counted done unwritten.
  std::expected<void, VarnError> complete(FlowStatus status);

  // True when this handle may no longer hold the lease: a full lease has
  // passed since the last successful renewal began and a renewal under this
  // handle's lease generation is refused now (renewals that merely came late
  // do not lose a lease nobody took), or another handle of this process has
  // taken the flow (for good). The journal is not read for it: a holder
  // displaced in the journal is refused by the fenced write of its step's
  // first record, before the effect runs, and that refusal frees the flow
  // too. While lost, the flow is free for another handle of this process.
  bool lease_lost();

  // The pieces the steps are made of, public for the tests that drive a
  // lookup and a divergence marker directly; nothing else calls them.
  StepLookup lookup_step(uint64_t seq, std::string_view key);
  // False, with nothing changed, when the marker is refused because the
  // lease was lost.
  bool abandon_replay(std::string_view expected, std::string_view observed, NondeterminismResponse mode,
                      uint64_t seq);

 private:
  friend class FlowManager;
  FlowHandle(const FlowManager& manager, std::string flow_id, FlowStatus status, bool code_changed,
             std::unique_ptr<LeaseHeartbeat> heartbeat, std::shared_ptr<HeartbeatMonitor> monitor,
             bool replay_only, std::shared_ptr<OpenFlowClaim> claim, int64_t lease_generation);

  // Before a step under `step_key` is numbered: a step given back under
  // another key keeps its number, and the step goes past it.
  void pass_given_back(std::string_view step_key);
  // Looks up the step after seq() under `key`, giving its number in `seq`.
  // A departure an earlier run marked there for this very call is followed:
  // seq() moves onto the marker, and the step is the one recorded after it.
  // Unreadable leaves the step's number free.
  StepLookup next_step(std::string_view key, uint64_t& seq);
  // What a step found at `seq` under `key` means (lookup_step after its read).
  static StepLookup lookup_found(KeyedStep found, std::string_view key);
  // Follows the departures an earlier run marked for this call from a
  // lookup at `seq` (next_step after its first lookup).
  StepLookup follow_departures(StepLookup lookup, std::string_view key, uint64_t& seq);
  // A step's head in one journal statement where the journal can: the step
  // after seq() looked up and, where none stands there, `step` written (a
  // call's `running` record, a value's finished one; `begun` set to what the
  // write did, `version` to what it left).
  // None: the journal did not settle it or failed (writing nothing), and
  // the step goes by next_step.
  std::optional<StepLookup> begin_step_at_once(std::string_view key, const StepRecord& step, uint64_t& seq,
                                               std::optional<FencedWrite>& begun, StepRowVersion& version);
  // The number of the departure marker an earlier run wrote at `seq` for a
  // call under `key` (warn: at seq itself; branch: one million further on),
  // or none; a marker that cannot be read is the journal's message.
  std::expected<std::optional<uint64_t>, std::string> marked_departure(uint64_t seq, std::string_view key,
                                                                        const StepLookup& lookup);
  // The engine's divergence response; fail counts as warn when the code changed.
  NondeterminismResponse divergence_mode() const;
  // A value step under `kind`: substituted, recorded live, or refused.
  std::expected<JournalBytes, VarnError> journal_value(std::string_view key, StepKind kind, JournalBytes live);
  // Writes a `running` record, runs the call through the engine, writes its
  // terminal record; in a child forked during the call, writes nothing more.
  // `begun`: the `running` write the step's head made already (begin_step_at_once),
  // leaving `version`.
  Task<FlowStepResult> execute_step_live(uint64_t seq, std::string key, Request request, Effect& effect,
                                         StepRecord record, std::optional<FencedWrite> begun = std::nullopt,
                                         StepRowVersion version = {});
  // The refusal of a call step after the lease was lost (a warning says so);
  // nothing is written.
  CallOutcome refuse_lost_lease(uint64_t seq) const;
  // A fenced write was refused for a lost lease: while lost, the flow is
  // free for another handle of this process. True.
  bool lose_flow();
  // A stale lease view: tries a renewal under this handle's lease; true when
  // it was taken and the lease is fresh again.
  bool renew_stale_lease();
  // Writes a step under this handle's lease and gives the journal's answer
  // (nothing is logged).
  // A finished record there is replaced only after replay was abandoned, or
  // with `replace_finished` (a departure marker taking the place of the
  // record it departs from). `version` carries the row version between a
  // live step's `running` write and its finished one.
  JournalResult<FencedWrite> write_step(uint64_t seq, std::string_view key, const StepRecord& record,
                                        bool replace_finished = false, StepRowVersion* version = nullptr);
  // Writes a step; a failure is logged as a warning and otherwise dropped.
  // False only when the journal refused it for a lost lease.
  bool record_step(uint64_t seq, std::string_view key, const StepRecord& record, bool replace_finished = false,
                   StepRowVersion* version = nullptr);
  bool record_value_step(uint64_t seq, std::string_view key, StepKind kind, JournalBytes bytes);
  void warn_record_failed(uint64_t seq, const std::string& error) const;

  std::unique_ptr<LeaseHeartbeat> heartbeat_;
  // The live handle's hold on its flow in this process; none when replay-only.
  std::shared_ptr<OpenFlowClaim> claim_;
  // The holder and the lease generation its entry got: every write names it.
  LeaseFence fence_;
  std::string flow_id_;
  Ttl lease_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<HeartbeatMonitor> monitor_;
  uint64_t seq_ = 0;
  // The step given back by give_back_step, until a step takes its number or
  // goes past it.
  struct GivenBack {
    uint64_t seq;
    std::string step_key;
  };
  std::optional<GivenBack> given_back_;
  bool code_changed_ = false;
  bool replay_abandoned_ = false;
  bool replay_only_ = false;
  bool finished_ = false;
  FlowStatus status_ = FlowStatus::running;
};

}  // namespace varn
