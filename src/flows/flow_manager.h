// FlowManager: what is needed to open durable flows, and the entry itself.
// The binding builds one per enter_flow call (holder "pid-{pid}", the
// caller's lease or 30 s, attempt cap 3, the handle's engine, the journal the
// engine holds at that moment, the system wall clock).
//
// Entry derives the flow id ("{entrypoint}#{args_hash}#{explicit key}",
// joined as given: stored journals rely on the unescaped form), then begins
// or resumes the flow: creates its row, counts the entry in the attempt
// marker at sequence number 0, marks a flow dead past its attempt cap, resets
// a failed flow, takes the lease and starts its heartbeat. A completed flow
// gives a replay-only handle and is never written.
//
// Blocking: up to six journal calls in a row on the calling thread; no run
// time is needed. Thread-safe (the manager is immutable).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flows/flow_handle.h"
#include "flows/heartbeat.h"
#include "journal/journal.h"
#include "records/error_code.h"

namespace varn {

class Engine;

// The step key of the attempt marker, recorded at sequence number 0.
inline constexpr std::string_view kAttemptMarkerKey = "flow:attempt";

class FlowManager {
 public:
  // `monitor_clock` measures the lease's real elapsed time (tests inject one).
  FlowManager(std::string lease_holder, Ttl lease, uint32_t attempt_cap, std::shared_ptr<Engine> engine,
              std::shared_ptr<Journal> journal, std::shared_ptr<const Clock> clock,
              std::shared_ptr<const ElapsedClock> monitor_clock = boot_clock());

  // Opens the flow of (entrypoint, args_hash, explicit_key). Errors:
  // VARN-E030 (leased by another holder, or open in another live handle of
  // this process under this holder), VARN-E032 (dead, or marked dead past
  // the cap), VARN-E040 (a journal call failed; nothing after it ran).
  // `replacing`: the claim of the handle this entry is to replace (the one
  // open in the caller's slot), which does not count as another handle.
  std::expected<std::unique_ptr<FlowHandle>, VarnError> enter(std::string_view entrypoint,
                                                              std::string_view args_hash,
                                                              std::optional<std::string> code_hash,
                                                              std::optional<std::string> explicit_key,
                                                              std::shared_ptr<OpenFlowClaim> replacing = nullptr) const;

  std::expected<std::unique_ptr<FlowHandle>, VarnError> begin_or_resume(
      std::string flow_id, std::string_view entrypoint, std::string_view args_hash,
      std::optional<std::string> code_hash, std::shared_ptr<OpenFlowClaim> replacing = nullptr) const;

  const std::string& lease_holder() const noexcept { return lease_holder_; }
  Ttl lease() const noexcept { return lease_; }
  uint32_t attempt_cap() const noexcept { return attempt_cap_; }
  const std::shared_ptr<Engine>& engine() const noexcept { return engine_; }
  const std::shared_ptr<Journal>& journal() const noexcept { return journal_; }
  const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }
  const std::shared_ptr<const ElapsedClock>& monitor_clock() const noexcept { return monitor_clock_; }

 private:
  // The handle of a flow completed at entry: served from the journal only.
  std::unique_ptr<FlowHandle> replay_only_handle(std::string flow_id) const;

  std::string lease_holder_;
  Ttl lease_;
  uint32_t attempt_cap_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const ElapsedClock> monitor_clock_;
};

// "{entrypoint}#{args_hash}#" followed by the explicit key, if any.
std::string flow_id_for(std::string_view entrypoint, std::string_view args_hash,
                        const std::optional<std::string>& explicit_key);

}  // namespace varn
