// The dynamic value of the core: payloads, the raw policy document, layer
// values and the report. nlohmann's default object is a std::map, so members
// are kept once each and walked in ascending byte order of their keys, and
// numbers stay unsigned 64-bit, signed 64-bit or 64-bit float as read.
#pragma once

#include <nlohmann/json.hpp>

namespace varn {

using Json = nlohmann::json;

}  // namespace varn
