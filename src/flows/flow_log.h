// The log target of the durable flows' warnings and debug records.
#pragma once

#include <string_view>

namespace varn {

inline constexpr std::string_view kFlowLogTarget = "varnrun_core::flow";

}  // namespace varn
