// Helpers of the flow tests: a real SQLite journal in a temporary directory,
// a Journal decorator that fails or pauses around chosen calls, a settable
// flow clock and an elapsed-time clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flows/flow_manager.h"
#include "flows/heartbeat.h"
#include "journal/sqlite_journal.h"
#include "support/log.h"
#include "journal/journal_sqlite_support.h"
#include "test_support.h"

namespace varn::testing {

inline std::shared_ptr<Journal> open_sqlite(const std::filesystem::path& path) {
  auto journal = SqliteJournal::open(path);
  EXPECT_TRUE(journal.has_value()) << (journal ? "" : journal.error().message());
  return journal ? std::shared_ptr<Journal>(std::move(*journal)) : nullptr;
}

// The journal's operations, for FaultJournal's rules and counts.
enum class JournalOp : uint8_t {
  begin_flow,
  record_step,
  step_matching,
  step_at,
  get_flow,
  complete_flow,
  running_flows,
  acquire_lease,
  cache_put,
  cache_get,
  flows_by_entrypoint,
  steps_for_flow,
};
inline constexpr std::size_t kJournalOpCount = 12;

// Forwards to a real journal. Rules act on the nth call of an operation
// (counting from 1 since the rule was set): fail it with a storage error
// "injected failure", or run a hook before it (to pause and signal).
class FaultJournal final : public Journal {
 public:
  explicit FaultJournal(std::shared_ptr<Journal> inner) : inner_(std::move(inner)) {}

  // Calls number `from` (1-based) through `from + count - 1` of `op` fail.
  void fail(JournalOp op, uint64_t from = 1, uint64_t count = UINT64_MAX) {
    std::lock_guard<std::mutex> hold(mutex_);
    const uint64_t base = calls_[index(op)];
    rules_.push_back(Rule{op, base + from, count == UINT64_MAX ? UINT64_MAX : base + from + count - 1, {}});
  }
  // Runs `hook` before (or after) call number `nth` of `op`, outside the
  // decorator's lock.
  void before(JournalOp op, uint64_t nth, std::function<void()> hook) { add_hook(op, nth, std::move(hook), false); }
  void after(JournalOp op, uint64_t nth, std::function<void()> hook) { add_hook(op, nth, std::move(hook), true); }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    rules_.clear();
  }
  uint64_t calls(JournalOp op) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_[index(op)];
  }
  uint64_t total_calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    uint64_t sum = 0;
    for (auto n : calls_) sum += n;
    return sum;
  }
  Journal& inner() { return *inner_; }
  std::string store_id() const override { return inner_->store_id(); }

  JournalResult<std::string> begin_flow(const NewFlow& f) override {
    return run(JournalOp::begin_flow, [&] { return inner_->begin_flow(f); });
  }
  // Counted and failed as record_step: the flow layer's step write.
  JournalResult<FencedWrite> record_step_fenced(std::string_view id, uint64_t seq, std::string_view key,
                                                const StepRecord& step, const LeaseFence& fence,
                                                bool replace_finished, StepRowVersion* version = nullptr) override {
    return run(JournalOp::record_step,
               [&] { return inner_->record_step_fenced(id, seq, key, step, fence, replace_finished, version); });
  }
  JournalResult<std::optional<StepRecord>> step_matching(std::string_view id, uint64_t seq,
                                                         std::string_view key) override {
    return run(JournalOp::step_matching, [&] { return inner_->step_matching(id, seq, key); });
  }
  JournalResult<std::optional<KeyedStep>> step_at(std::string_view id, uint64_t seq) override {
    return run(JournalOp::step_at, [&] { return inner_->step_at(id, seq); });
  }
  JournalResult<std::optional<FlowRecord>> get_flow(std::string_view id) override {
    return run(JournalOp::get_flow, [&] { return inner_->get_flow(id); });
  }
  JournalResult<void> complete_flow(std::string_view id, FlowStatus status) override {
    return run(JournalOp::complete_flow, [&] { return inner_->complete_flow(id, status); });
  }
  // Counted and failed as complete_flow: the holder's form of the same write.
  JournalResult<bool> complete_flow_held(std::string_view id, FlowStatus status, const LeaseFence& fence) override {
    return run(JournalOp::complete_flow, [&] { return inner_->complete_flow_held(id, status, fence); });
  }
  JournalResult<std::vector<FlowRecord>> running_flows(bool recoverable) override {
    return run(JournalOp::running_flows, [&] { return inner_->running_flows(recoverable); });
  }
  // Counted and failed as acquire_lease: the flow layer's forms of it.
  JournalResult<std::optional<int64_t>> take_lease(std::string_view id, std::string_view holder, Ttl ttl,
                                                   std::optional<int64_t> superseding) override {
    return run(JournalOp::acquire_lease, [&] { return inner_->take_lease(id, holder, ttl, superseding); });
  }
  JournalResult<bool> renew_lease(std::string_view id, const LeaseFence& fence, Ttl ttl) override {
    return run(JournalOp::acquire_lease, [&] { return inner_->renew_lease(id, fence, ttl); });
  }
  JournalResult<void> cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) override {
    return run(JournalOp::cache_put, [&] { return inner_->cache_put(key, value, ttl); });
  }
  JournalResult<std::optional<JournalBytes>> cache_get(std::string_view key) override {
    return run(JournalOp::cache_get, [&] { return inner_->cache_get(key); });
  }
  JournalResult<std::vector<FlowRecord>> flows_by_entrypoint(std::string_view e) override {
    return run(JournalOp::flows_by_entrypoint, [&] { return inner_->flows_by_entrypoint(e); });
  }
  JournalResult<std::vector<KeyedStep>> steps_for_flow(std::string_view id) override {
    return run(JournalOp::steps_for_flow, [&] { return inner_->steps_for_flow(id); });
  }

 private:
  struct Rule {
    JournalOp op;
    uint64_t first;
    uint64_t last;
    std::function<void()> hook;  // empty: fail
    bool after = false;
  };

  void add_hook(JournalOp op, uint64_t nth, std::function<void()> hook, bool after) {
    std::lock_guard<std::mutex> hold(mutex_);
    const uint64_t base = calls_[index(op)];
    rules_.push_back(Rule{op, base + nth, base + nth, std::move(hook), after});
  }

  static std::size_t index(JournalOp op) { return static_cast<std::size_t>(op); }

  template <typename F>
  auto run(JournalOp op, F&& forward) -> decltype(forward()) {
    bool failing = false;
    std::vector<std::function<void()>> before_hooks;
    std::vector<std::function<void()>> after_hooks;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const uint64_t n = ++calls_[index(op)];
      for (const Rule& rule : rules_) {
        if (rule.op != op || n < rule.first || n > rule.last) continue;
        if (!rule.hook) {
          failing = true;
        } else {
          (rule.after ? after_hooks : before_hooks).push_back(rule.hook);
        }
      }
    }
    for (auto& hook : before_hooks) hook();
    if (failing) return std::unexpected(JournalError::storage("injected failure"));
    auto result = forward();
    for (auto& hook : after_hooks) hook();
    return result;
  }

  std::shared_ptr<Journal> inner_;
  mutable std::mutex mutex_;
  std::array<uint64_t, kJournalOpCount> calls_{};
  std::vector<Rule> rules_;
};

// A flow clock the test sets.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t now = 1'000) : now_(now) {}
  std::string_view debug_name() const noexcept override { return "ManualClock"; }
  int64_t now_ms() const noexcept override { return now_.load(); }
  void set(int64_t now) { now_.store(now); }

 private:
  std::atomic<int64_t> now_;
};

// Elapsed time that moves only when the test says so.
class ManualElapsedClock final : public ElapsedClock {
 public:
  std::chrono::nanoseconds now() const noexcept override { return std::chrono::nanoseconds(now_.load()); }
  void advance(std::chrono::nanoseconds by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

// Polls `condition` every millisecond until it holds or `limit` passes;
// timing tests wait for what they need instead of sleeping a guess, so a
// loaded machine slows them down without failing them.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Warnings and debug records of the flow layer, captured for one test.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<log::CapturingSink>()), scoped_(sink_) {}
  std::vector<log::Record> warnings(std::string_view message) const {
    return sink_->find(log::Level::warn, message);
  }
  std::vector<log::Record> debugs(std::string_view message) const {
    return sink_->find(log::Level::debug, message);
  }

 private:
  std::shared_ptr<log::CapturingSink> sink_;
  log::ScopedSink scoped_;
};

}  // namespace varn::testing
