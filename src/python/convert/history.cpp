/*
 * Turns journal flow rows and step rows into JSON arrays, one object per row, in row order.
 * Optional fields and payloads that cannot be read become JSON null, so neither conversion fails.
 */
#include "python/convert/history.h"

#include "flows/step_payload.h"

namespace varn::python {
namespace {

// An absent text becomes null rather than an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json flow_record_to_json(const std::vector<FlowRecord>& rows) {
  Json list = Json::array();
  for (const FlowRecord& row : rows) {
    list.push_back(Json{{"flow_id", row.flow_id},
                        {"entrypoint", row.entrypoint},
                        {"args_hash", row.args_hash},
                        {"code_hash", optional_text(row.code_hash)},
                        {"status", flow_status_name(row.status)},
                        {"created_at", row.created_at},
                        {"updated_at", row.updated_at}});
  }
  return list;
}

Json step_record_to_json(const std::vector<KeyedStep>& rows) {
  Json list = Json::array();
  for (const KeyedStep& row : rows) {
    const StepRecord& step = row.step;
    Json payload = nullptr;
    // A payload that is absent, or that decode_payload cannot read, stays null and is not treated
    // as an error.
    if (step.payload) {
      if (auto decoded = decode_payload(*step.payload)) payload = std::move(*decoded);
    }
    list.push_back(Json{{"step_key", row.step_key},
                        {"kind", step_kind_name(step.kind)},
                        {"attempt", step.attempt},
                        {"status", step_outcome_name(step.outcome)},
                        {"payload", std::move(payload)},
                        {"started_at", step.started_at},
                        {"ended_at", step.ended_at ? Json(*step.ended_at) : Json(nullptr)}});
  }
  return list;
}

}  // namespace varn::python
