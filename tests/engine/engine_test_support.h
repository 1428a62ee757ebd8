// Helpers of the engine suites (and of the suites of the layers built on the
// engine): a scripted Effect, synchronous or suspending; attempt-result
// builders; an engine on a paused clock with or without a real event feed;
// and a reader of the feed's lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/events/event_feed.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "test_support.h"

namespace varn::testing {

inline AttemptResult ok_result(Json payload = Json::object()) { return AttemptOk{std::move(payload)}; }

inline AttemptResult error_result(ErrorClass cls, std::string message = "boom",
                                  std::optional<std::uint16_t> status = std::nullopt,
                                  std::optional<std::uint64_t> retry_after_ms = std::nullopt,
                                  std::optional<Json> original = std::nullopt) {
  return AttemptError{cls, status, retry_after_ms, std::move(message), std::move(original)};
}

inline Request request_for(std::string target, std::string op = "GET https://api.example.com/x",
                           bool idempotent = true) {
  Request request;
  request.target = std::move(target);
  request.op = std::move(op);
  request.idempotent = idempotent;
  return request;
}

// An effect that answers attempts from a script: attempt k (counted across
// the effect's life, from 0) gets script[k], the last entry repeating. Sync
// mode answers in the first step and says so (is_synchronous); suspending
// mode first suspends, for `delay` on the run time's clock (no delay: one
// yield), and answers afterwards. `hang_from`: attempts from that index on
// never answer (suspending mode; they wait until abandoned). `on_attempt`
// runs inside each attempt before it answers (to move a paused clock, to
// throw, ...).
class ScriptedEffect final : public Effect {
 public:
  enum class Mode { sync, suspending };

  explicit ScriptedEffect(std::vector<AttemptResult> script, Mode mode = Mode::sync,
                          Duration delay = Duration::zero())
      : script_(std::move(script)), mode_(mode), delay_(delay) {}

  std::function<void(std::uint32_t attempt)> on_attempt;
  std::optional<std::size_t> hang_from;

  Task<AttemptResult> run_attempt(std::uint32_t attempt) override {
    const std::size_t index = calls_.size();
    calls_.push_back(attempt);
    FrameCount alive(frames_);
    if (mode_ == Mode::suspending) {
      if (hang_from && index >= *hang_from) {
        for (;;) co_await sleep_for(std::chrono::hours(24 * 365));
      }
      if (delay_ > Duration::zero()) {
        co_await sleep_for(delay_);
      } else {
        co_await yield_now();
      }
    }
    if (on_attempt) on_attempt(attempt);
    co_return script_.empty() ? ok_result() : script_[std::min(index, script_.size() - 1)];
  }

  bool is_synchronous() const noexcept override { return mode_ == Mode::sync; }

  // The attempt numbers the engine passed, in call order.
  const std::vector<std::uint32_t>& calls() const { return calls_; }
  // Attempt frames alive right now (a frame abandoned by a deadline or a
  // cancellation is destroyed at once).
  int live_frames() const { return frames_.load(); }

 private:
  struct FrameCount {
    explicit FrameCount(std::atomic<int>& count) : count_(count) { ++count_; }
    ~FrameCount() { --count_; }
    std::atomic<int>& count_;
  };

  std::vector<AttemptResult> script_;
  Mode mode_;
  Duration delay_;
  std::vector<std::uint32_t> calls_;
  std::atomic<int> frames_{0};
};

// A paused run time and an engine created on its clock; with a feed
// directory the engine writes a real feed there (the feed is on).
struct PausedEngine {
  explicit PausedEngine(const std::filesystem::path* feed_root = nullptr)
      : runtime(RuntimeClock::Kind::paused) {
    auto scope = runtime.enter();
    engine = feed_root != nullptr ? Engine::create(open_event_sink(*feed_root, std::string("1")))
                                  : Engine::create(nullptr);
  }

  CallOutcome run(Request request, Effect& effect) {
    return runtime.block_on(engine->execute(std::move(request), effect));
  }

  void configure_ok(Json document) {
    auto configured = engine->configure(std::move(document));
    ASSERT_TRUE(configured.has_value()) << configured.error().message;
  }

  TargetStats stats(std::string_view target) {
    TargetEntry* entry = engine->targets().find(target);
    if (entry == nullptr) return {};
    return entry->lock()->stats;
  }

  std::uint64_t clock_ms() {
    auto scope = runtime.enter();
    return engine->clock_ms();
  }

  CurrentThreadRuntime runtime;
  std::shared_ptr<Engine> engine;
};

// The lines of the one feed file under root/.varn/events, raw and parsed.
struct FeedLines {
  std::string run_id;
  std::vector<std::string> raw;
  std::vector<Json> events;

  // The parsed lines whose "event" is `kind`.
  std::vector<Json> of_kind(std::string_view kind) const {
    std::vector<Json> found;
    for (const auto& line : events) {
      if (line.value("event", "") == kind) found.push_back(line);
    }
    return found;
  }
  // The "event" member of every line, in file order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& line : events) out.push_back(line.value("event", ""));
    return out;
  }
};

inline FeedLines read_feed(const std::filesystem::path& root) {
  FeedLines feed;
  const auto dir = root / ".varn" / "events";
  std::vector<std::filesystem::path> files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) files.push_back(item.path());
  EXPECT_EQ(files.size(), 1u) << "expected one feed file in " << dir;
  if (files.empty()) return feed;
  feed.run_id = files.front().stem().string();
  std::ifstream in(files.front());
  for (std::string line; std::getline(in, line);) {
    feed.raw.push_back(line);
    feed.events.push_back(Json::parse(line));
  }
  return feed;
}

}  // namespace varn::testing
