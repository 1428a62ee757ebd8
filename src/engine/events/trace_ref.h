// TraceRef: a call's pointer into the live event feed, the feed's run id and
// the seq of the call's call_start line. The layer chain builds one per call
// when the engine has an event sink and appends it to failure messages as
// " trace: varn trace {run}#{seq}", which the front end's tool resolves to the
// line. A plain value that views the sink's run id: it is valid while the
// sink lives (the engine keeps its sink to its end, and a call holds the
// engine), and copying it copies no text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varn {

struct TraceRef {
  std::string_view run_id;
  std::uint64_t seq = 0;

  friend bool operator==(const TraceRef&, const TraceRef&) = default;
};

// "{run_id}#{seq}", seq in decimal.
std::string to_string(const TraceRef& ref);

}  // namespace varn

template <>
struct fmt::formatter<varn::TraceRef> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const varn::TraceRef& ref, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}#{}", ref.run_id, ref.seq);
  }
};
