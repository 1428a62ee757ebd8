/*
 * Renders a TraceRef as run id, '#', then decimal seq.
 */
#include "engine/events/trace_ref.h"

namespace varn {

std::string to_string(const TraceRef& ref) { return fmt::format("{}#{}", ref.run_id, ref.seq); }

}  // namespace varn
