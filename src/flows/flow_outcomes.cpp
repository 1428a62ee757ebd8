/*
 * Builds the outcomes and errors that flow steps report. Every outcome starts as a fresh outcome
 * named after the flow and step, and each failing one is marked with kResultError and carries a
 * CallError whose code and message come from a VarnError. Steps being replayed are rebuilt from
 * their journal record. Journal failures become E040 errors that name the call that failed.
 */
#include "flows/flow_outcomes.h"

#include <string>

#include <fmt/format.h>

#include "flows/step_payload.h"

namespace varn {
namespace {

// The outcome id joins the flow id and the sequence number: flow "a#h#" at step 3 gives
// "flow-a#h#-s3". Every helper below starts from this, so all outcomes of one step share one id.
CallOutcome flow_outcome(std::string_view flow_id, uint64_t seq) {
  return CallOutcome::fresh(fmt::format("flow-{}-s{}", flow_id, seq));
}

// Only the code and the message come from the caller. The error class is always other, and the two
// remaining CallError fields stay empty.
CallOutcome flow_error(std::string_view flow_id, uint64_t seq, ErrorCode code, std::string message) {
  CallOutcome outcome = flow_outcome(flow_id, seq);
  outcome.result = std::string(kResultError);
  outcome.error = CallError{code, ErrorClass::other, std::nullopt, std::move(message), std::nullopt};
  return outcome;
}

// The VarnError is taken by value so that its message can be moved into the outcome rather than
// copied.
CallOutcome flow_error(std::string_view flow_id, uint64_t seq, VarnError error) {
  return flow_error(flow_id, seq, error.code, std::move(error.message));
}

}  // namespace

CallOutcome replayed_outcome(std::string_view flow_id, uint64_t seq, const StepRecord& record) {
  CallOutcome outcome = flow_outcome(flow_id, seq);
  // The attempt number stored in the record becomes the outcome's attempt count, whether the step
  // succeeded or failed.
  outcome.attempts = record.attempt;
  if (record.outcome == StepOutcome::ok) {
    outcome.result = std::string(kResultOk);
    // A payload is decoded only when the record holds one. An ok record without a payload gives an
    // ok outcome with no payload.
    if (record.payload) outcome.payload = decode_payload(*record.payload);
  } else {
    // Any record that is not ok replays as E015 under its recorded error class, or under other
    // when the record has none. The step's own error message is not kept; the fixed text takes its
    // place.
    outcome.result = std::string(kResultError);
    outcome.error = CallError{ErrorCode::E015, record.error_class.value_or(ErrorClass::other), std::nullopt,
                              "replayed failed step", std::nullopt};
  }
  return outcome;
}

CallOutcome divergence_outcome(std::string_view flow_id, uint64_t seq, std::string_view expected,
                               std::string_view observed) {
  return flow_error(flow_id, seq, divergence_error(flow_id, seq, expected, observed));
}

CallOutcome unrecorded_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view step_key) {
  return flow_error(flow_id, seq, unrecorded_step_error(flow_id, seq, step_key));
}

// Unlike the helpers built on the *_error functions below, this message exists only inside an
// outcome.
CallOutcome unjournaled_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view error) {
  return flow_error(flow_id, seq, ErrorCode::E040,
                    fmt::format("flow {} could not journal step {} before running it, so its effect was not run: "
                                "{} (VARN-E040)",
                                flow_id, seq, error));
}

CallOutcome unreadable_step_outcome(std::string_view flow_id, uint64_t seq, std::string_view error) {
  return flow_error(flow_id, seq, unreadable_step_error(flow_id, seq, error));
}

CallOutcome finished_kept_outcome(std::string_view flow_id, uint64_t seq) {
  return flow_error(flow_id, seq, ErrorCode::E040,
                    fmt::format("flow {} already holds a finished record of step {}, so the step was not run again "
                                "(VARN-E040)",
                                flow_id, seq));
}

// Unlike the other failure outcomes, this one keeps the caller's attempt count, because the effect
// ran before its result was refused.
CallOutcome displaced_step_outcome(std::string_view flow_id, uint64_t seq, uint32_t attempts) {
  CallOutcome outcome =
      flow_error(flow_id, seq, ErrorCode::E030,
                 fmt::format("flow {} lost its lease during step {}: another holder took the flow over while the "
                             "effect ran, so its result was not recorded and the other holder's record stands "
                             "(VARN-E030)",
                             flow_id, seq));
  outcome.attempts = attempts;
  return outcome;
}

CallOutcome lease_lost_outcome(std::string_view flow_id, uint64_t seq) {
  return flow_error(flow_id, seq, ErrorCode::E030,
                    fmt::format("flow {} lost its lease before step {}; another holder may be resuming it "
                                "(VARN-E030). Refusing to run the effect to avoid double execution.",
                                flow_id, seq));
}

// The message names the parent process but not the flow or the step; those remain visible only
// through the outcome id.
CallOutcome forked_child_outcome(std::string_view flow_id, uint64_t seq, int64_t parent) {
  return flow_error(flow_id, seq, ErrorCode::E040,
                    fmt::format("a flow step begun in process {} cannot be finished in its forked child; the parent "
                                "records it",
                                parent));
}

VarnError divergence_error(std::string_view flow_id, uint64_t seq, std::string_view expected,
                           std::string_view observed) {
  return VarnError{ErrorCode::E031, fmt::format("flow {} diverged at step {}: expected {}, got {} (VARN-E031)",
                                                flow_id, seq, expected, observed)};
}

VarnError unrecorded_step_error(std::string_view flow_id, uint64_t seq, std::string_view step_key) {
  return VarnError{ErrorCode::E031,
                   fmt::format("flow {} replay reached unrecorded step {} ({}); the completed flow's code changed "
                               "(VARN-E031)",
                               flow_id, seq, step_key)};
}

VarnError unreadable_step_error(std::string_view flow_id, uint64_t seq, std::string_view error) {
  return VarnError{ErrorCode::E040,
                   fmt::format("flow {} could not read the record of step {}, so the step was not run: {} (VARN-E040)",
                               flow_id, seq, error)};
}

VarnError value_lease_lost_error(std::string_view flow_id, uint64_t seq) {
  return VarnError{ErrorCode::E030,
                   fmt::format("flow {} lost its lease before step {}; another holder may be resuming it (VARN-E030). "
                               "Refusing to record the value to avoid overwriting its record.",
                               flow_id, seq)};
}

// Returns the std::unexpected itself, so any function returning a std::expected with a VarnError
// error can return it directly. For example, "get_flow" with a journal error gives "get_flow
// failed: " followed by that error's message.
std::unexpected<VarnError> journal_failure(std::string_view what, const JournalError& error) {
  return std::unexpected(VarnError{ErrorCode::E040, fmt::format("{} failed: {}", what, error.message())});
}

}  // namespace varn
