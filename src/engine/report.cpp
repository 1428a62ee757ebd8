/*
 * Builds the metrics report. snapshot_targets copies each target's counters and breaker flag
 * inside the registry's all-locks walk. build_report then turns those rows into JSON with no lock
 * held. Engine::report runs the two at one instant.
 */
#include "engine/report.h"

#include <utility>

#include "engine/engine.h"
#include "records/error_code.h"

namespace varn {

std::vector<TargetReportRow> snapshot_targets(TargetRegistry& registry, Instant now) {
  std::vector<TargetReportRow> rows;
  registry.for_each_target([&](const std::string& key, const TargetState& state) {
    TargetReportRow& row = rows.emplace_back();
    row.key = &key;
    row.stats = state.stats;
    // A target with no breaker entry keeps breaker_opens at 0.
    if (state.breaker) row.breaker_opens = state.breaker->opens;
    row.breaker_open = Engine::is_breaker_open(state, now);
  });
  return rows;
}

Json build_report(std::uint64_t clock_ms, const std::vector<TargetReportRow>& rows) {
  Json::object_t targets;
  for (const TargetReportRow& row : rows) {
    const TargetStats& stats = row.stats;
    Json::object_t target;
    // Members are added in ascending key order, each at the end.
    const auto add = [&target](const char* name, Json value) {
      target.emplace_hint(target.end(), name, std::move(value));
    };
    add("attempts", stats.attempts);
    add("breaker_opens", row.breaker_opens);
    // Only "closed" or "open" is reported here; "half_open" is never produced.
    add("breaker_state", breaker_state_name(row.breaker_open ? BreakerState::open : BreakerState::closed));
    add("cache_hits", stats.cache_hits);
    add("calls", stats.calls);
    add("failures", stats.failures);
    add("retries", stats.retries);
    add("successes", stats.successes);
    add("throttled", stats.throttled);
    // A hint at the end is right only because snapshot_targets gives the rows in ascending key
    // order.
    targets.emplace_hint(targets.end(), *row.key, std::move(target));
  }
  Json::object_t report;
  report.emplace("clock_ms", clock_ms);
  report.emplace("targets", std::move(targets));
  report.emplace("v", 1u);
  return report;
}

Json Engine::report() {
  const Instant now = runtime_now();
  // The same instant feeds both the breaker check and clock_ms, so the two agree.
  const std::vector<TargetReportRow> rows = snapshot_targets(targets(), now);
  return build_report(clock_ms_at(now), rows);
}

}  // namespace varn
