// Journal: the durable store of flows, their steps and the persistent
// response cache, as every backend offers it. The engine's persistent cache,
// the flow layer and the binding's history reads call this interface only and
// never learn which backend serves them (SqliteJournal or the PostgreSQL one).
//
// Ownership and threads: a Journal is shared by reference count
// (std::shared_ptr<Journal>); the backend closes when the last reference
// goes. Every operation may be called from any thread, concurrently; each is
// one statement against the store, atomic by itself, and no transaction spans
// two operations. Flow, lease and cache times come from the backend's now;
// step times (started_at, ended_at) always come from the caller.
//
// Every operation returns its result or a JournalError: Storage when the
// store fails (including a step for a flow that does not exist), Contract
// when a value read back lies outside the schema's value sets or a seq cannot
// be stored. A failed operation writes nothing and returns no partial list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_clock.h"
#include "journal/journal_error.h"
#include "journal/journal_records.h"

namespace varn {

// The lease a holder writes under: its holder text and the lease generation
// its acquisition got. Every acquisition of a flow's lease advances the
// generation (renewals keep it), so a holder displaced since, even by a
// holder of the same text, no longer matches.
struct LeaseFence {
  std::string holder;
  int64_t generation = 0;
};

// What a fenced step write did.
enum class FencedWrite : uint8_t {
  written,
  lease_lost,     // the flow is not running under the writer's fence: nothing written
  finished_kept,  // a finished record is there and stays: nothing written
};

// The version of a step's row that a fenced write left, as far as the backend
// tells versions apart (PostgreSQL: the id of the transaction that wrote it;
// 0 where the backend keeps none). A holder hands the version its `running`
// write left to the finished write of the same step: a row nobody wrote since
// is still that holder's, and the write need not read its fence again under a
// lock (the fence must still hold when the statement begins).
struct StepRowVersion {
  uint64_t written = 0;
};

// What a flow's entry read in one go (Journal::enter_flow_row).
struct FlowEntryRow {
  FlowRecord flow;
  std::optional<KeyedStep> step_zero;  // the step at seq 0 (the attempt marker), if any
};

// What a step's head found or did in one go (Journal::begin_step): the step
// standing at its seq (nothing written), or the outcome of the step's write
// where none stood.
struct StepHead {
  std::optional<KeyedStep> found;
  FencedWrite write = FencedWrite::written;
};

class Journal {
 public:
  virtual ~Journal() = default;

  // Inserts the flow as running, unleased, created_at = updated_at = now,
  // unless a flow with that flow_id exists (then nothing changes). Returns
  // new_flow.flow_id either way.
  virtual JournalResult<std::string> begin_flow(const NewFlow& new_flow) = 0;

  // The step at (flow_id, seq) if its stored step_key equals step_key.
  virtual JournalResult<std::optional<StepRecord>> step_matching(std::string_view flow_id, uint64_t seq,
                                                                 std::string_view step_key) = 0;

  // The step at (flow_id, seq) with its stored step_key.
  virtual JournalResult<std::optional<KeyedStep>> step_at(std::string_view flow_id, uint64_t seq) = 0;

  virtual JournalResult<std::optional<FlowRecord>> get_flow(std::string_view flow_id) = 0;

  // Sets status and updated_at = now and clears the lease, unless the flow is
  // completed (a completed flow never changes). Status running is a reset of
  // a failed flow: it applies only while the flow is still failed, so a reset
  // racing another entry's never clears the live lease that entry took. A
  // missing or completed flow is no error.
  virtual JournalResult<void> complete_flow(std::string_view flow_id, FlowStatus status) = 0;

  // complete_flow for the flow's lease holder, in one conditional write: it
  // changes the flow only while it is running under the fence's holder and
  // generation (expired or not), so a status another entry decided (completed,
  // failed, dead, or running again unleased or under another holder) stays.
  // True exactly when the row changed.
  virtual JournalResult<bool> complete_flow_held(std::string_view flow_id, FlowStatus status,
                                                 const LeaseFence& fence) = 0;

  // Running flows ordered by flow_id: recoverable true gives those whose
  // lease_expires is none or earlier than now, false those whose lease is
  // set and not earlier than now.
  virtual JournalResult<std::vector<FlowRecord>> running_flows(bool recoverable) = 0;

  // Takes the lease of a running flow whose lease is free or expired, or is
  // held under `holder` by exactly the generation `superseding` (an entry of
  // this holder known to be gone, or the one this entry replaces):
  // lease_holder = holder, lease_expires = now + ttl, updated_at = now, and
  // the lease generation advanced. Gives that generation, or none when the
  // lease was refused: a live lease under the same holder text is refused
  // like any other, so two live entries of one process never share a flow.
  virtual JournalResult<std::optional<int64_t>> take_lease(std::string_view flow_id, std::string_view holder,
                                                           Ttl ttl, std::optional<int64_t> superseding) = 0;

  // Renews the lease while the flow is running under exactly `fence`, whether
  // or not its expiry has passed (nobody took it meanwhile):
  // lease_expires = now + ttl, updated_at = now. True exactly when the flow
  // row changed.
  virtual JournalResult<bool> renew_lease(std::string_view flow_id, const LeaseFence& fence, Ttl ttl) = 0;

  // Writes the step at (flow_id, seq) under step_key, in one conditional
  // write: only while the flow is running under `fence` as its row stands
  // when the write proceeds (after any wait for a lock), and a finished record
  // is never replaced unless `replace_finished` (a run that abandoned its
  // replay writes over the old run's records). An existing step there is
  // overwritten in every column except started_at, which keeps its first
  // value. seq above 2^63 - 1 is a contract error on "seq" and touches
  // nothing. Says which refusal, if any, kept it from writing. `version`,
  // when given, holds the version this holder's own earlier write of the step
  // left (0 for none) and, once written, the version this write left.
  virtual JournalResult<FencedWrite> record_step_fenced(std::string_view flow_id, uint64_t seq,
                                                        std::string_view step_key, const StepRecord& step,
                                                        const LeaseFence& fence, bool replace_finished,
                                                        StepRowVersion* version = nullptr) = 0;

  // The operations below do in one statement what the flow layer otherwise
  // does in two or three, where a backend can; each answers none where it
  // cannot (the default) or where what it found is not settled in one go,
  // and the caller then makes the separate calls. Each is atomic: it writes
  // all of what it says or nothing.

  // Whether this backend has them (a caller may skip what it prepares for
  // them otherwise). No I/O.
  virtual bool combines_operations() const { return false; }

  // begin_flow, then the flow's row (get_flow) and the step at seq 0
  // (step_at), read together.
  virtual JournalResult<std::optional<FlowEntryRow>> enter_flow_row(const NewFlow& /*new_flow*/) {
    return std::optional<FlowEntryRow>();
  }

  // take_lease and, under the lease it took, `marker` written at seq 0 under
  // marker_key as record_step_fenced(..., replace_finished = true) writes it.
  // The inner optional is take_lease's: the generation, or none when refused
  // (then nothing is written).
  virtual JournalResult<std::optional<std::optional<int64_t>>> take_lease_marked(
      std::string_view /*flow_id*/, std::string_view /*holder*/, Ttl /*ttl*/,
      std::optional<int64_t> /*superseding*/, std::string_view /*marker_key*/, const StepRecord& /*marker*/) {
    return std::optional<std::optional<int64_t>>();
  }

  // A live step's head: the step at (flow_id, seq) when one stands there
  // (nothing written), else `step` (a call's `running` record, a clock
  // read's or random draw's finished one) written there under step_key as
  // record_step_fenced writes a new step (replacing nothing), with `version`
  // as it sets it.
  virtual JournalResult<std::optional<StepHead>> begin_step(std::string_view /*flow_id*/, uint64_t /*seq*/,
                                                            std::string_view /*step_key*/,
                                                            const StepRecord& /*step*/,
                                                            const LeaseFence& /*fence*/,
                                                            StepRowVersion* /*version*/) {
    return std::optional<StepHead>();
  }

  // Stores value under key, expiring at now + ttl, replacing any entry.
  virtual JournalResult<void> cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) = 0;

  // The value under key while its expiry is later than now. Expired entries
  // read as none and stay stored until the next open purges them.
  virtual JournalResult<std::optional<JournalBytes>> cache_get(std::string_view key) = 0;

  // The flows of an entry point ordered by created_at.
  virtual JournalResult<std::vector<FlowRecord>> flows_by_entrypoint(std::string_view entrypoint) = 0;

  // Every step of a flow with its step_key, ordered by seq.
  virtual JournalResult<std::vector<KeyedStep>> steps_for_flow(std::string_view flow_id) = 0;

  // What tells this journal's database apart within the process: journals
  // open on the same database give the same text (the flow layer keeps one
  // live handle per flow and database). The default tells every journal
  // object apart. Never fails; no I/O.
  virtual std::string store_id() const { return "journal@" + std::to_string(reinterpret_cast<uintptr_t>(this)); }
};

}  // namespace varn
