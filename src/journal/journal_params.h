// JournalParam: one positional statement parameter as both journal backends
// bind it (a text, a signed 64-bit integer, bytes, or NULL), and the readers
// that turn a result row into the FlowRow / StepRow of the interface.
//
// A parameter refers to the caller's memory: it is built on the calling
// thread from the operation's arguments and read while the operation waits
// for its statement, so nothing is copied. The row readers are templates over
// a backend's cursor, which answers text(column, nullable),
// integer(column, nullable) and bytes(column, nullable) with the column's
// optional value or a storage error naming the column.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "journal/journal.h"
#include "journal/journal_records.h"

namespace varn {

// The nine flow columns in FlowRecord order, as every flow query selects them.
inline constexpr std::string_view FLOW_COLUMNS =
    "flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, updated_at";

class JournalParam {
 public:
  enum class Type : uint8_t { null, text, integer, bytes };

  JournalParam(std::nullopt_t) noexcept {}
  JournalParam(std::string_view text) noexcept : type_(Type::text), text_(text) {}
  JournalParam(const std::string& text) noexcept : type_(Type::text), text_(text) {}
  JournalParam(const char* text) noexcept : type_(Type::text), text_(text) {}
  JournalParam(int64_t integer) noexcept : type_(Type::integer), integer_(integer) {}
  JournalParam(std::span<const uint8_t> bytes) noexcept : type_(Type::bytes), bytes_(bytes) {}

  // An absent optional binds NULL.
  template <typename T>
  static JournalParam optional(const std::optional<T>& value) noexcept {
    if (!value) return JournalParam(std::nullopt);
    if constexpr (std::is_same_v<T, JournalBytes>) {
      return JournalParam(std::span<const uint8_t>(*value));
    } else {
      return JournalParam(*value);
    }
  }

  Type type() const noexcept { return type_; }
  std::string_view text() const noexcept { return text_; }
  int64_t integer() const noexcept { return integer_; }
  std::span<const uint8_t> bytes() const noexcept { return bytes_; }

 private:
  Type type_ = Type::null;
  std::string_view text_;
  int64_t integer_ = 0;
  std::span<const uint8_t> bytes_;
};

// The ten parameters of the steps UPSERT, the same in both backends, in
// statement order. `seq` has passed seq_to_column.
inline std::array<JournalParam, 10> step_params(std::string_view flow_id, int64_t seq, std::string_view step_key,
                                                const StepRecord& step) noexcept {
  return {flow_id,
          seq,
          step_key,
          step_kind_name(step.kind),
          static_cast<int64_t>(step.attempt),
          step_outcome_name(step.outcome),
          JournalParam::optional(step.payload),
          step.error_class ? JournalParam(error_class_name(*step.error_class)) : JournalParam(std::nullopt),
          step.started_at,
          JournalParam::optional(step.ended_at)};
}

// The thirteen parameters of the fenced step write, the same in both
// backends: the steps UPSERT's ten, then the fence's holder and generation,
// then 1 where a record may replace a finished one (a replay abandoned), else 0.
inline std::array<JournalParam, 13> fenced_step_params(std::string_view flow_id, int64_t seq,
                                                       std::string_view step_key, const StepRecord& step,
                                                       const LeaseFence& fence, bool replace_finished) noexcept {
  const auto base = step_params(flow_id, seq, step_key, step);
  return {base[0], base[1], base[2], base[3],     base[4],          base[5],
          base[6], base[7], base[8], base[9],     fence.holder,     fence.generation,
          int64_t{replace_finished ? 1 : 0}};
}

// The three parameters of the check that a flow runs under a fence: the flow
// id, the fence's holder and its generation.
inline std::array<JournalParam, 3> fence_params(std::string_view flow_id, const LeaseFence& fence) noexcept {
  return {flow_id, fence.holder, fence.generation};
}

// Unwraps one column read into `target`, returning its error from the
// enclosing function. VARN_JOURNAL_READ is for NOT NULL columns (the cursor
// never gives absent for them); the _OPTIONAL form keeps the optional.
#define VARN_JOURNAL_READ(target, expr)                            \
  do {                                                             \
    auto read_ = (expr);                                           \
    if (!read_) return std::unexpected(std::move(read_.error()));  \
    target = std::move(**read_);                                   \
  } while (0)

#define VARN_JOURNAL_READ_OPTIONAL(target, expr)                   \
  do {                                                             \
    auto read_ = (expr);                                           \
    if (!read_) return std::unexpected(std::move(read_.error()));  \
    target = std::move(*read_);                                    \
  } while (0)

// The nine FLOW_COLUMNS from column 0, in order, stopping at the first column
// that cannot be read.
template <typename Cursor>
JournalResult<FlowRow> read_flow_columns(const Cursor& row) {
  FlowRow out;
  VARN_JOURNAL_READ(out.flow_id, row.text(0, false));
  VARN_JOURNAL_READ(out.entrypoint, row.text(1, false));
  VARN_JOURNAL_READ(out.args_hash, row.text(2, false));
  VARN_JOURNAL_READ_OPTIONAL(out.code_hash, row.text(3, true));
  VARN_JOURNAL_READ(out.status, row.text(4, false));
  VARN_JOURNAL_READ_OPTIONAL(out.lease_holder, row.text(5, true));
  VARN_JOURNAL_READ_OPTIONAL(out.lease_expires, row.integer(6, true));
  VARN_JOURNAL_READ(out.created_at, row.integer(7, false));
  VARN_JOURNAL_READ(out.updated_at, row.integer(8, false));
  return out;
}

// kind, attempt, outcome, payload, error_class, started_at, ended_at from
// `first` on, in order, stopping at the first column that cannot be read.
template <typename Cursor>
JournalResult<StepRow> read_step_columns(const Cursor& row, int first) {
  StepRow out;
  VARN_JOURNAL_READ(out.kind, row.text(first, false));
  VARN_JOURNAL_READ(out.attempt, row.integer(first + 1, false));
  VARN_JOURNAL_READ(out.outcome, row.text(first + 2, false));
  VARN_JOURNAL_READ_OPTIONAL(out.payload, row.bytes(first + 3, true));
  VARN_JOURNAL_READ_OPTIONAL(out.error_class, row.text(first + 4, true));
  VARN_JOURNAL_READ(out.started_at, row.integer(first + 5, false));
  VARN_JOURNAL_READ_OPTIONAL(out.ended_at, row.integer(first + 6, true));
  return out;
}

// A step row read, not yet converted, with the step_key selected before it.
struct KeyedStepRow {
  std::string step_key;
  StepRow step;
};

// step_key from column 0, the step from column 1.
template <typename Cursor>
JournalResult<KeyedStepRow> read_keyed_step_columns(const Cursor& row) {
  KeyedStepRow out;
  VARN_JOURNAL_READ(out.step_key, row.text(0, false));
  VARN_JOURNAL_READ_OPTIONAL(out.step, read_step_columns(row, 1));
  return out;
}

#undef VARN_JOURNAL_READ
#undef VARN_JOURNAL_READ_OPTIONAL

// Converts a keyed step row (step_record_from_row on its step).
JournalResult<KeyedStep> keyed_step_from_row(KeyedStepRow row);

// The row readers of the operations, as function objects over any cursor.
inline constexpr auto read_flow_row = [](const auto& row) { return read_flow_columns(row); };
inline constexpr auto read_step_row = [](const auto& row) { return read_step_columns(row, 0); };
inline constexpr auto read_keyed_step_row = [](const auto& row) { return read_keyed_step_columns(row); };
inline constexpr auto read_cache_value = [](const auto& row) { return row.bytes(0, false); };
// The cache's value column is NOT NULL: its read is never absent.
inline JournalResult<JournalBytes> cache_value_from_row(std::optional<JournalBytes> value) {
  return std::move(*value);
}

// What read_row gives for a Cursor, and the record convert makes of it.
template <typename ReadRow, typename Cursor>
using RowOf = typename std::invoke_result_t<const ReadRow&, const Cursor&>::value_type;
template <typename ReadRow, typename Convert, typename Cursor>
using RecordOf = typename std::invoke_result_t<const Convert&, RowOf<ReadRow, Cursor>>::value_type;

// Reads the cursor's row with read_row, then converts it: the record, or the
// first error (a storage error in reading, a contract error in converting).
template <typename ReadRow, typename Convert, typename Cursor>
JournalResult<RecordOf<ReadRow, Convert, Cursor>> read_record(const ReadRow& read_row, const Convert& convert,
                                                              const Cursor& cursor) {
  auto row = read_row(cursor);
  if (!row) return std::unexpected(std::move(row.error()));
  return convert(std::move(*row));
}

}  // namespace varn
