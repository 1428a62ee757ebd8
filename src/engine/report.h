// The metrics report in two halves: a snapshot of every target's counters
// and breaker, copied while the state locks are held (snapshot_targets), and
// the JSON value built from it after they are released (build_report).
// Engine::report is the two in a row; they are apart so that the lock hold
// stays a copy of plain numbers.
//
// The report: {"clock_ms": engine clock, "targets": {key: TargetReport},
// "v": 1}, every object's members in ascending byte order of their keys; a
// TargetReport holds attempts, breaker_opens, breaker_state ("open" while the
// breaker's cooldown runs, otherwise "closed"), cache_hits, calls, failures,
// retries, successes and throttled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/target_registry.h"
#include "runtime/clock.h"
#include "support/json.h"

namespace varn {

// One target's row of the report. `key` points at the target's key in the
// registry, which never removes an entry.
struct TargetReportRow {
  const std::string* key = nullptr;
  TargetStats stats;
  std::uint64_t breaker_opens = 0;
  bool breaker_open = false;
};

// Every target's row in ascending byte order of the keys, read at `now` as
// one consistent snapshot (all state locks held while copying).
std::vector<TargetReportRow> snapshot_targets(TargetRegistry& registry, Instant now);

// The report's JSON value from the rows (in key order) and the engine clock.
Json build_report(std::uint64_t clock_ms, const std::vector<TargetReportRow>& rows);

}  // namespace varn
