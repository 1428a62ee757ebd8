#include "flows/heartbeat.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "flows/flow_log.h"
#include "journal/journal_wait.h"
#include "support/forced_unwind.h"
#include "support/log.h"

namespace varn {
namespace {

using std::chrono::nanoseconds;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kThreadName = "varn-lease-heartbeat";

// Longest single wait on the stop channel: a wait_for near the largest
// duration overflows inside the library and returns at once.
constexpr nanoseconds kMaxWaitSlice = std::chrono::hours(1);

class BootClock final : public ElapsedClock {
 public:
  nanoseconds now() const noexcept override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
  }
};

// Says what became of a flow whose renewal was refused.
void report_refused_renewal(Journal& journal, const std::string& flow_id) {
  auto row = journal.get_flow(flow_id);
  if (row && *row && (*row)->status != FlowStatus::running) {
    VARN_WARN(kFlowLogTarget, "lease heartbeat: flow ended by another entry; renewals stop", {"flow", flow_id},
              {"status", flow_status_name((*row)->status)});
  } else if (row && !*row) {
    VARN_WARN(kFlowLogTarget, "lease heartbeat: flow no longer in the journal; renewals stop", {"flow", flow_id});
  } else {
    VARN_WARN(kFlowLogTarget, "lease heartbeat: lease lost to another holder", {"flow", flow_id});
  }
}

}  // namespace

std::shared_ptr<const ElapsedClock> boot_clock() {
  // Never destroyed: flows may still be entered and renewed on other threads
  // while the process exits.
  static const auto& clock = *new std::shared_ptr<const ElapsedClock>(std::make_shared<BootClock>());
  return clock;
}

bool lease_elapsed(nanoseconds elapsed, Ttl lease) noexcept {
  const int64_t count = std::max<int64_t>(elapsed.count(), 0);
  const auto seconds = static_cast<uint64_t>(count) / kNanosPerSecond;
  const auto nanos = static_cast<uint32_t>(static_cast<uint64_t>(count) % kNanosPerSecond);
  if (seconds != lease.seconds) return seconds > lease.seconds;
  return nanos >= lease.nanos;
}

HeartbeatMonitor::HeartbeatMonitor(std::shared_ptr<const ElapsedClock> clock, nanoseconds instant)
    : clock_(std::move(clock)), instant_("lease heartbeat monitor lock poisoned", instant) {}

void HeartbeatMonitor::touch() { touch_at(clock_->now()); }

void HeartbeatMonitor::touch_at(nanoseconds instant) { *instant_.lock() = instant; }

bool HeartbeatMonitor::expired(Ttl lease) {
  const nanoseconds since = *instant_.lock();
  return lease_elapsed(clock_->now() - since, lease);
}

Ttl heartbeat_interval(Ttl lease) noexcept {
  Ttl half{lease.seconds / 2, lease.nanos / 2};
  if (lease.seconds % 2 != 0) half.nanos += 500'000'000;
  if (half.seconds == 0 && half.nanos <= 1'000'000) return Ttl{0, 1'000'000};
  return half;
}

std::unique_ptr<LeaseHeartbeat> LeaseHeartbeat::spawn(std::shared_ptr<Journal> journal, std::string flow_id,
                                                      LeaseFence fence, Ttl lease,
                                                      std::shared_ptr<HeartbeatMonitor> monitor) {
  std::unique_ptr<LeaseHeartbeat> heartbeat(new LeaseHeartbeat());
  heartbeat->stop_ = std::make_shared<StopChannel>();
  try {
    heartbeat->thread_ = std::thread(&LeaseHeartbeat::run, heartbeat->stop_, heartbeat_interval(lease),
                                     std::move(journal), std::move(flow_id), std::move(fence), lease,
                                     std::move(monitor));
  } catch (const std::system_error&) {
    return nullptr;  // the flow runs without renewals; silent by design
  }
  // The system keeps 15 characters of a thread's name.
  (void)pthread_setname_np(heartbeat->thread_.native_handle(), std::string(kThreadName.substr(0, 15)).c_str());
  return heartbeat;
}

LeaseHeartbeat::~LeaseHeartbeat() { stop(); }

void LeaseHeartbeat::stop() {
  if (stop_) {
    {
      std::lock_guard<std::mutex> hold(stop_->mutex);
      stop_->closed = true;
    }
    stop_->wake.notify_all();
    stop_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

void LeaseHeartbeat::run(std::shared_ptr<StopChannel> stop, Ttl interval, std::shared_ptr<Journal> journal,
                         std::string flow_id, LeaseFence fence, Ttl lease,
                         std::shared_ptr<HeartbeatMonitor> monitor) noexcept {
  // Nothing may leave this thread: an exception here would end the process.
  // A renewal that throws (a poisoned lock) is logged like a failed one and
  // the loop goes on, as it does after every failure.
  try {
    // A renewal that waits on a frozen store past the lease is worthless.
    const JournalWaitLimit wait(lease);
    const unsigned __int128 interval_ns =
        static_cast<unsigned __int128>(interval.seconds) * kNanosPerSecond + interval.nanos;
    for (;;) {
      // Wait out one interval in bounded slices; closing the channel ends it.
      unsigned __int128 remaining = interval_ns;
      {
        std::unique_lock<std::mutex> hold(stop->mutex);
        while (!stop->closed && remaining > 0) {
          const auto slice = remaining < static_cast<unsigned __int128>(kMaxWaitSlice.count())
                                 ? nanoseconds(static_cast<int64_t>(remaining))
                                 : kMaxWaitSlice;
          const auto started = std::chrono::steady_clock::now();
          stop->wake.wait_for(hold, slice, [&] { return stop->closed; });
          const auto waited = std::max(std::chrono::steady_clock::now() - started, nanoseconds(0));
          const auto waited_ns = static_cast<unsigned __int128>(
              std::chrono::duration_cast<nanoseconds>(waited).count());
          remaining = waited_ns >= remaining ? 0 : remaining - waited_ns;
        }
        if (stop->closed) return;
      }
      try {
        const nanoseconds before = monitor->clock().now();
        auto renewed = journal->renew_lease(flow_id, fence, lease);
        if (!renewed) {
          VARN_WARN(kFlowLogTarget, "lease heartbeat renewal failed", {"flow", flow_id},
                    {"error", renewed.error().message()});
        } else if (*renewed) {
          monitor->touch_at(before);
        } else {
          // Refused under this lease's generation: it will never be taken
          // again. The handle stops the heartbeat before it completes the
          // flow, so what the row shows is another entry's doing.
          report_refused_renewal(*journal, flow_id);
          return;
        }
      } catch (const std::exception& error) {
        VARN_WARN(kFlowLogTarget, "lease heartbeat renewal failed", {"flow", flow_id}, {"error", error.what()});
      } catch (const abi::__forced_unwind&) {
        throw;  // a thread ended mid-stack: never kept
      } catch (...) {
        VARN_WARN(kFlowLogTarget, "lease heartbeat renewal failed", {"flow", flow_id}, {"error", "unknown failure"});
      }
    }
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    // Logging itself failed; the thread ends quietly rather than the process.
  }
}

}  // namespace varn
