/*
 * Builds the final error of a failed call: one template per decided code, time-outs folded into
 * E011, trailing white space trimmed, and the trace hint appended last.
 */
#include "engine/failure_message.h"

#include <fmt/format.h>

#include <utility>

#include "support/internal_error.h"
#include "support/text.h"

namespace varn {

std::string append_trace_hint(std::string message, const std::optional<TraceRef>& trace) {
  if (!trace) return message;
  // "x failed" becomes "x failed. trace: varn trace r#3"; a text already ending in "." gets no
  // second one.
  if (!message.ends_with('.')) message.push_back('.');
  fmt::format_to(std::back_inserter(message), " trace: varn trace {}#{}", trace->run_id, trace->seq);
  return message;
}

CallError final_failure_message(const Request& request, const std::optional<TraceRef>& trace,
                                std::uint32_t attempt, std::uint32_t attempts, bool timed_out,
                                ErrorCode code, AttemptError last) {
  // E014 stays E014 even when the attempt timed out.
  if (timed_out && (code == ErrorCode::E010 || code == ErrorCode::E015)) code = ErrorCode::E011;
  const std::string_view class_name = error_class_name(last.error_class);
  // The class name alone, or followed by the status, e.g. a class with status 503 reads "<class>
  // 503".
  const std::string detail = last.http_status ? fmt::format("{} {}", class_name, *last.http_status)
                                              : std::string(class_name);
  std::string text;
  switch (code) {
    case ErrorCode::E010:
      text = fmt::format("{} failed {}/{} attempts (last: {}). {}", request.op, attempt, attempts,
                         detail, last.message);
      break;
    case ErrorCode::E011:
      text = fmt::format("{} exceeded its policy timeout on attempt {}/{}. {}", request.op, attempt,
                         attempts, last.message);
      break;
    case ErrorCode::E014:
      text = fmt::format("{} failed ({}). Not retried: call is not idempotent \u2014 observed, not retried. {}",
                         request.op, detail, last.message);
      break;
    case ErrorCode::E015:
      text = fmt::format("{} failed ({}); error class is not retryable per policy. {}", request.op,
                         detail, last.message);
      break;
    default:
      throw InternalError(fmt::format("final_failure_message given {}, which the attempt loop never decides",
                                      error_code_text(code)));
  }
  // With an empty last.message the template ends in ". "; trimming leaves "." so append_trace_hint
  // adds no second period.
  text.resize(trim_end_white_space(text).size());
  return CallError{code, last.error_class, last.http_status, append_trace_hint(std::move(text), trace),
                   std::move(last.original)};
}

}  // namespace varn
