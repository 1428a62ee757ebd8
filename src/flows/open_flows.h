// OpenFlowClaim: a live handle's hold on its flow among the flows open in
// this process. Every handle of a process leases flows under the same holder
// text, so the journal's lease alone would let two handles of one process run
// the same flow at once (each step's effect twice). The claim keeps a flow
// open in at most one live handle of the process: taken where the lease is
// asked for, given up once the handle's completion is written (never before:
// an entry meanwhile would find the flow still running), when the handle is
// destroyed, and while its lease is lost; a claim another handle took over
// never comes back.
//
// The claim also remembers the lease generation a handle of this process
// left its flow under when it went without completing (the flow stays leased
// until the lease lapses): no live handle of the process holds that lease,
// so the next entry of the same flow here may take it over at once. The
// journal itself refuses a second live entry under the same holder text, so
// an entry through another store id of the same database (the claims cannot
// tell them apart) waits for the lease to lapse instead.
//
// Keys are the journal's store id, the lease holder and the flow id: the
// same flow id in two databases is two flows, and holders the journal tells
// apart need no claim to keep them apart. The store id is what the store is
// (an SQLite file's device and inode, a PostgreSQL database as its server
// identifies it), never how its path or URL is spelled.
//
// Process-wide and thread-safe: one mutex, taken at entry, at the lease
// test of a live step, at completion and at teardown. A fork child starts
// with no claims: the parent's handles are not the child's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "flows/heartbeat.h"
#include "journal/journal_clock.h"

namespace varn {

class OpenFlowClaim {
 public:
  // The claim on (store, holder, flow id) for an entry about to take the
  // lease, or none while another live handle of this process holds that
  // flow and has not lost its lease (a full lease since its last successful
  // renewal: such a holder is displaced). The holder `replacing` (the handle
  // this entry is to replace) does not count; it is displaced only when the
  // entry succeeds (enter_for).
  static std::shared_ptr<OpenFlowClaim> take(std::string store, std::string holder, std::string flow_id,
                                             std::shared_ptr<OpenFlowClaim> replacing);

  OpenFlowClaim(const OpenFlowClaim&) = delete;
  OpenFlowClaim& operator=(const OpenFlowClaim&) = delete;
  ~OpenFlowClaim() { release(); }

  // The entry succeeded: the claim holds the flow from now on, displacing
  // the handle it replaces, and `monitor` tells others whether its lease is
  // lost. False when another handle took the flow meanwhile (the replaced
  // handle was destroyed and another entered): the entry must not go on.
  bool enter_for(std::shared_ptr<HeartbeatMonitor> monitor, Ttl lease, int64_t generation);

  // The lease generation this entry may take over from a handle of this
  // process that no longer holds the flow (the handle it replaces, one
  // dropped or displaced without completing), or none.
  std::optional<int64_t> superseding() const noexcept { return superseding_; }

  // After the holder's lease test: with the lease lost, gives the flow up
  // (false); otherwise keeps it, or takes it back when no other handle took
  // it meanwhile (true), else false for good.
  bool keep(bool lease_lost);

  // Gives the flow up for good (a completed flow, a destroyed handle);
  // `left_open` when its lease may still stand in the journal.
  void release(bool left_open = true) noexcept;

 private:
  OpenFlowClaim(std::string store, std::string holder, std::string flow_id) noexcept
      : key_{std::move(store), std::move(holder), std::move(flow_id)} {}

  friend struct OpenFlows;
  std::array<std::string, 3> key_;
  // Read and written under the register's mutex.
  std::shared_ptr<OpenFlowClaim> replacing_;
  std::shared_ptr<HeartbeatMonitor> monitor_;
  Ttl lease_{};
  std::optional<int64_t> generation_;   // the lease generation its entry got
  std::optional<int64_t> superseding_;  // set by take
  bool displaced_ = false;
};

}  // namespace varn
