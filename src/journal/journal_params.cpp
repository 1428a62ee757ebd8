/*
 * Converts a keyed step row into a KeyedStep, passing on the step conversion's contract error
 * unchanged.
 */
#include "journal/journal_params.h"

namespace varn {

JournalResult<KeyedStep> keyed_step_from_row(KeyedStepRow row) {
  auto step = step_record_from_row(std::move(row.step));
  if (!step) return std::unexpected(std::move(step.error()));
  return KeyedStep{std::move(row.step_key), std::move(*step)};
}

}  // namespace varn
