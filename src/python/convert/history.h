// The rows of the history reads as JSON objects (flows_by_entrypoint,
// steps_for_flow): built as JSON objects, so their dicts list the keys in
// ascending order. Row conversion never fails: a step payload that does not
// decode is null.
#pragma once

#include <vector>

#include "journal/journal_records.h"
#include "support/json.h"

namespace varn::python {

Json flow_record_to_json(const std::vector<FlowRecord>& rows);
Json step_record_to_json(const std::vector<KeyedStep>& rows);

}  // namespace varn::python
