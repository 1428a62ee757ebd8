/*
 * Maps the stored enumeration texts to and from their enums through index-aligned name tables, and
 * turns raw flow and step rows into records, rejecting any value outside the schema's sets with a
 * contract error naming the column. A backend fills a FlowRow or StepRow, then
 * flow_record_from_row or step_record_from_row consumes it and moves its strings into the record.
 */
#include "journal/journal_records.h"

#include <array>
#include <limits>
#include <string>
#include <utility>

namespace varn {

namespace {

// Each table's order must match its enum's declaration order: an enumerator's value is its index,
// so running is 0 and dead is 3.
constexpr std::array<std::string_view, 4> kFlowStatusNames = {"running", "completed", "failed", "dead"};
constexpr std::array<std::string_view, 5> kStepKindNames = {"effect", "time", "random", "subprocess", "marker"};
constexpr std::array<std::string_view, 3> kStepOutcomeNames = {"ok", "error", "running"};

// Linear, exact comparison; the matching index is cast back to the enum, so "failed" gives the
// FlowStatus at index 2, while "Failed" finds nothing.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

// status must be a declared enumerator: its value indexes the table directly, with no bounds
// check.
std::string_view flow_status_name(FlowStatus status) noexcept {
  return kFlowStatusNames[static_cast<std::size_t>(status)];
}

std::string_view step_kind_name(StepKind kind) noexcept { return kStepKindNames[static_cast<std::size_t>(kind)]; }

std::string_view step_outcome_name(StepOutcome outcome) noexcept {
  return kStepOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<FlowStatus> flow_status_from_name(std::string_view name) noexcept {
  return lookup<FlowStatus>(kFlowStatusNames, name);
}

std::optional<StepKind> step_kind_from_name(std::string_view name) noexcept {
  return lookup<StepKind>(kStepKindNames, name);
}

std::optional<StepOutcome> step_outcome_from_name(std::string_view name) noexcept {
  return lookup<StepOutcome>(kStepOutcomeNames, name);
}

JournalResult<int64_t> seq_to_column(uint64_t seq) {
  // The int64_t maximum is the largest seq a signed column holds; 9223372036854775808 fails, and
  // its text becomes the error's value.
  if (seq > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(JournalError::contract(kColumnSeq, std::to_string(seq)));
  }
  return static_cast<int64_t>(seq);
}

JournalError column_range_error(std::string_view column, int64_t value) {
  return JournalError::contract(column, std::to_string(value));
}

JournalResult<ErrorClass> parse_error_class(std::string_view column, std::string_view text) {
  if (auto cls = error_class_from_name(text)) return *cls;
  return std::unexpected(JournalError::contract(column, std::string(text)));
}

JournalResult<FlowRecord> flow_record_from_row(FlowRow row) {
  auto status = flow_status_from_name(row.status);
  if (!status) return std::unexpected(JournalError::contract(kColumnFlowStatus, std::move(row.status)));
  return FlowRecord{
      .flow_id = std::move(row.flow_id),
      .entrypoint = std::move(row.entrypoint),
      .args_hash = std::move(row.args_hash),
      .code_hash = std::move(row.code_hash),
      .status = *status,
      .lease_holder = std::move(row.lease_holder),
      .lease_expires = row.lease_expires,
      .created_at = row.created_at,
      .updated_at = row.updated_at,
  };
}

JournalResult<StepRecord> step_record_from_row(StepRow row) {
  std::optional<ErrorClass> error_class;
  // error_class is checked first, so a row bad in both error_class and kind reports
  // steps.error_class.
  if (row.error_class) {
    auto parsed = parse_error_class(kColumnStepErrorClass, *row.error_class);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    error_class = *parsed;
  }
  auto kind = step_kind_from_name(row.kind);
  if (!kind) return std::unexpected(JournalError::contract(kColumnStepKind, std::move(row.kind)));
  // attempt is stored signed; -1 or 4294967296 is rejected here, so the narrowing cast below
  // cannot wrap.
  if (row.attempt < 0 || row.attempt > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::unexpected(column_range_error(kColumnStepAttempt, row.attempt));
  }
  auto outcome = step_outcome_from_name(row.outcome);
  if (!outcome) return std::unexpected(JournalError::contract(kColumnStepOutcome, std::move(row.outcome)));
  return StepRecord{
      .kind = *kind,
      .attempt = static_cast<uint32_t>(row.attempt),
      .outcome = *outcome,
      .payload = std::move(row.payload),
      .error_class = error_class,
      .started_at = row.started_at,
      .ended_at = row.ended_at,
  };
}

}  // namespace varn
