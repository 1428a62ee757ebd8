// The records that cross the Journal interface, the enumerations the journal
// stores as text, and the conversions every backend applies to what it reads
// back. These are plain values; the backends fill them and the flow layer,
// the engine's persistent cache and the binding's history reads consume them.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/error_code.h"
#include "journal/journal_error.h"

namespace varn {

// Step payloads and cache values: opaque bytes to the journal.
using JournalBytes = std::vector<uint8_t>;

// The state of one flow execution. Stored as its lower-case name.
enum class FlowStatus : uint8_t { running, completed, failed, dead };

// What a journaled step recorded. Stored as its lower-case name.
enum class StepKind : uint8_t { effect, time, random, subprocess, marker };

// How a journaled step ended (or that it is still running). Stored as its
// lower-case name.
enum class StepOutcome : uint8_t { ok, error, running };

// "running", "completed", "failed", "dead".
std::string_view flow_status_name(FlowStatus status) noexcept;
// "effect", "time", "random", "subprocess", "marker".
std::string_view step_kind_name(StepKind kind) noexcept;
// "ok", "error", "running".
std::string_view step_outcome_name(StepOutcome outcome) noexcept;

// Exact, byte-for-byte lookups of the stored texts.
std::optional<FlowStatus> flow_status_from_name(std::string_view name) noexcept;
std::optional<StepKind> step_kind_from_name(std::string_view name) noexcept;
std::optional<StepOutcome> step_outcome_from_name(std::string_view name) noexcept;

// The argument of Journal::begin_flow; built by the flow layer.
struct NewFlow {
  std::string flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;

  friend bool operator==(const NewFlow&, const NewFlow&) = default;
};

// One flow as stored. Field order is the column order of every flow query.
struct FlowRecord {
  std::string flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;  // from the first begin_flow of this flow_id
  FlowStatus status = FlowStatus::running;
  std::optional<std::string> lease_holder;  // none when unleased
  std::optional<int64_t> lease_expires;     // ms since the epoch; none when unleased
  int64_t created_at = 0;                   // ms since the epoch
  int64_t updated_at = 0;                   // last change of status or lease

  friend bool operator==(const FlowRecord&, const FlowRecord&) = default;
};

// The stored values of one step. Its identity (flow_id, seq, step_key) travels
// beside it: record_step_fenced takes it as arguments, step_at and steps_for_flow
// pair the record with its step_key.
struct StepRecord {
  StepKind kind = StepKind::effect;
  uint32_t attempt = 0;  // attempts consumed by the step
  StepOutcome outcome = StepOutcome::running;
  std::optional<JournalBytes> payload;
  std::optional<ErrorClass> error_class;  // when outcome is error
  int64_t started_at = 0;                 // supplied by the caller
  std::optional<int64_t> ended_at;        // supplied by the caller; none while running

  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

// A step record with the step_key stored beside it.
struct KeyedStep {
  std::string step_key;
  StepRecord step;

  friend bool operator==(const KeyedStep&, const KeyedStep&) = default;
};

// The nine flow columns as a backend reads them, before conversion; status
// is the stored text.
struct FlowRow {
  std::string flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
  std::string status;
  std::optional<std::string> lease_holder;
  std::optional<int64_t> lease_expires;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The seven step columns as a backend reads them, before conversion; texts
// as stored, attempt as the stored signed integer.
struct StepRow {
  std::string kind;
  int64_t attempt = 0;
  std::string outcome;
  std::optional<JournalBytes> payload;
  std::optional<std::string> error_class;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
};

// Column names that contract errors carry.
inline constexpr std::string_view kColumnFlowStatus = "flows.status";
inline constexpr std::string_view kColumnStepKind = "steps.kind";
inline constexpr std::string_view kColumnStepOutcome = "steps.outcome";
inline constexpr std::string_view kColumnStepAttempt = "steps.attempt";
inline constexpr std::string_view kColumnStepErrorClass = "steps.error_class";
inline constexpr std::string_view kColumnSeq = "seq";

// seq as the signed value the store holds; above 9223372036854775807 it is a
// contract error on "seq" carrying seq's unsigned decimal text.
JournalResult<int64_t> seq_to_column(uint64_t seq);

// The contract error for a signed value outside its column's range.
JournalError column_range_error(std::string_view column, int64_t value);

// The ErrorClass whose stored name is exactly `text`, else a contract error
// on `column` carrying the text.
JournalResult<ErrorClass> parse_error_class(std::string_view column, std::string_view text);

// Converts a flow row; an unknown status text is a contract error on
// "flows.status". The row is consumed.
JournalResult<FlowRecord> flow_record_from_row(FlowRow row);

// Converts a step row, checking error_class, kind, attempt (0..4294967295)
// and outcome in that order and stopping at the first failure. The row is
// consumed.
JournalResult<StepRecord> step_record_from_row(StepRow row);

}  // namespace varn
