// What a flow answers without executing anything: a step substituted from
// its record, and the refusals (a divergence, an unrecorded step of a
// completed flow, a lost lease, a step the journal would not take, a journal
// call that failed). Call steps give them as CallOutcomes with the trace id
// "flow-{flow id}-s{seq}" and no attempts unless a record says otherwise;
// value steps and entry give them as VarnErrors. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "journal/journal.h"
#include "records/call_outcome.h"
#include "records/error_code.h"

namespace varn {

CallOutcome replayed_outcome(std::string_view flow_id, uint64_t seq, const StepRecord& record);
CallOutcome divergence_outcome(std::string_view flow_id, uint64_t seq, std::string_view expected,
                               std::string_view observed);
CallOutcome unrecorded_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view step_key);
CallOutcome lease_lost_outcome(std::string_view flow_id, uint64_t seq);
// A live step whose `running` record could not be written: not executed.
CallOutcome unjournaled_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view error);
// VARN-E040: the step's record could not be read, so the step was not run.
CallOutcome unreadable_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view error);
// VARN-E040: the journal kept a finished record where this step's `running`
// record was to go; not executed.
CallOutcome finished_kept_outcome(std::string_view flow_id, uint64_t seq);
// VARN-E030: the effect ran, but another holder took the flow meanwhile and
// the journal refused its result; `attempts` are the effect's.
CallOutcome displaced_step_outcome(std::string_view flow_id, uint64_t seq, uint32_t attempts);

// VARN-E040: a step begun in process `parent` reached its end in a child
// that process forked; the child records nothing.
CallOutcome forked_child_outcome(std::string_view flow_id, uint64_t seq, int64_t parent);

// VARN-E031: the step at `seq` was recorded under `expected`, the code asks for `observed`.
VarnError divergence_error(std::string_view flow_id, uint64_t seq, std::string_view expected,
                           std::string_view observed);
// VARN-E031: a completed flow's replay asks for a step it never recorded.
VarnError unrecorded_step_error(std::string_view flow_id, uint64_t seq, std::string_view step_key);
// VARN-E040: a value step whose record could not be read.
VarnError unreadable_step_error(std::string_view flow_id, uint64_t seq, std::string_view error);
// VARN-E030: a value step that would be recorded after the lease was lost.
VarnError value_lease_lost_error(std::string_view flow_id, uint64_t seq);
// VARN-E040: "{what} failed: {journal's message}".
std::unexpected<VarnError> journal_failure(std::string_view what, const JournalError& error);

}  // namespace varn
