// Keeping a flow's lease: the heartbeat thread that renews it and the
// monitor through which the flow's holder judges whether it still holds it.
//
// The lease lives in the journal, whose expiry runs on the journal's wall
// clock. The holder cannot read that clock's verdict cheaply, so it keeps
// its own: the HeartbeatMonitor remembers when the last successful
// acquisition or renewal began, on a clock of real elapsed time
// (CLOCK_BOOTTIME: a steady clock stops while the machine sleeps, and a
// woken laptop would go on trusting a lease the journal already expired).
// The instant is taken just before the lease call that succeeds,
// never after it returns, so a slow journal call never stretches the
// holder's belief past the journal's expiry. Neither the flow clock nor a
// (possibly paused) run-time clock plays a part.
//
// Threads: one heartbeat thread per live flow handle, named
// "varn-lease-heartbeat" (truncated to the system's 15 characters). It shares
// only the journal and the monitor with the handle. The monitor is
// mutex-guarded and may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "journal/journal.h"
#include "support/poison_lock.h"

namespace varn {

// A source of real elapsed time. Injectable so tests can move past a lease.
class ElapsedClock {
 public:
  virtual ~ElapsedClock() = default;
  // Time since a fixed, arbitrary origin, counting time the machine slept.
  virtual std::chrono::nanoseconds now() const noexcept = 0;
};

// CLOCK_BOOTTIME; shared by every flow handle of the process.
std::shared_ptr<const ElapsedClock> boot_clock();

// True when `elapsed` has reached `lease`: whole seconds are compared first,
// then the nanoseconds, so no lease length (up to 2^64-1 seconds) overflows.
// A negative elapsed time counts as none.
bool lease_elapsed(std::chrono::nanoseconds elapsed, Ttl lease) noexcept;

// The instant of the last successful lease acquisition or renewal.
class HeartbeatMonitor {
 public:
  HeartbeatMonitor(std::shared_ptr<const ElapsedClock> clock, std::chrono::nanoseconds instant);

  const ElapsedClock& clock() const noexcept { return *clock_; }

  // Sets the instant to now / to `instant` (taken before a renewal began).
  void touch();
  void touch_at(std::chrono::nanoseconds instant);

  // Whether a full lease has passed since the instant.
  bool expired(Ttl lease);

 private:
  std::shared_ptr<const ElapsedClock> clock_;
  PoisonMutex<std::chrono::nanoseconds> instant_;
};

// The renewal interval for a lease: half of it, and at least 1 ms.
Ttl heartbeat_interval(Ttl lease) noexcept;

// The running renewal thread of one leased flow: the sending end of its
// stop channel and its join handle.
class LeaseHeartbeat {
 public:
  // Starts the thread; none when it cannot be started (nothing is logged).
  // Renewals are made under `fence` (the holder and its lease generation);
  // once one is refused the lease cannot come back, and the thread ends
  // after a warning that says what became of the flow.
  static std::unique_ptr<LeaseHeartbeat> spawn(std::shared_ptr<Journal> journal, std::string flow_id,
                                               LeaseFence fence, Ttl lease,
                                               std::shared_ptr<HeartbeatMonitor> monitor);

  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;
  // Stops and joins.
  ~LeaseHeartbeat();

  // Wakes the thread at once and joins it; a second call does nothing.
  void stop();

 private:
  // The stop channel: closed once, waking the thread's bounded waits.
  struct StopChannel {
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = false;
  };

  LeaseHeartbeat() = default;
  static void run(std::shared_ptr<StopChannel> stop, Ttl interval, std::shared_ptr<Journal> journal,
                  std::string flow_id, LeaseFence fence, Ttl lease,
                  std::shared_ptr<HeartbeatMonitor> monitor) noexcept;

  std::shared_ptr<StopChannel> stop_;
  std::thread thread_;
};

}  // namespace varn
