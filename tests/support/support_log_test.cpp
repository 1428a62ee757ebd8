// The log facade's spans on one thread: closing out of order, recording
// fields after the start, and building nothing without a sink.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log.h"

namespace varn {
namespace {

constexpr const char* kTarget = "varnrun_core::engine";

// Emits an info event with a numbered message, so probes never match each other, and returns the
// span names the sink recorded on it, or "<no event>" unless exactly one such event was captured.
// The current sink is assumed to be a CapturingSink.
std::vector<std::string> spans_of_next_event() {
  static int n = 0;
  const std::string message = "probe " + std::to_string(++n);
  auto sink = std::dynamic_pointer_cast<log::CapturingSink>(log::detail::current_sink());
  VARN_INFO(kTarget, message);
  auto found = sink->find(log::Level::info, message);
  return found.size() == 1 ? found[0].spans : std::vector<std::string>{"<no event>"};
}

// Each span is removed from the stack wherever it sits, not only from the top: resetting middle
// leaves outer and inner, and resetting outer then leaves only inner.
TEST(LogSpan, ClosingASpanClosesThatSpanEvenWhenOthersOpenedAfterIt) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink installed(sink);
  std::optional<log::Span> outer(std::in_place, log::Level::info, kTarget, "outer");
  std::optional<log::Span> middle(std::in_place, log::Level::info, kTarget, "middle");
  log::Span inner(log::Level::info, kTarget, "inner");
  EXPECT_EQ(spans_of_next_event(), (std::vector<std::string>{"outer", "middle", "inner"}));
  middle.reset();
  EXPECT_EQ(spans_of_next_event(), (std::vector<std::string>{"outer", "inner"}));
  outer.reset();
  EXPECT_EQ(spans_of_next_event(), std::vector<std::string>{"inner"});
}

// record() replaces a field that has the same name and keeps its position, so attempts stays
// second with value 3, and there are three fields in all. The span list and the exit callback both
// see these final fields under the same id.
TEST(LogSpan, RecordAddsOrReplacesAFieldAndTheSinkSeesIt) {
  struct ExitSink : log::CapturingSink {
    std::vector<log::SpanRecord> exits;
    void on_span_exit(const log::SpanRecord& span) override { exits.push_back(span); }
  };
  auto sink = std::make_shared<ExitSink>();
  log::ScopedSink installed(sink);
  {
    log::Span span(log::Level::info, kTarget, "varn.call", {{"target", "api"}});
    ASSERT_TRUE(span.is_open());
    span.record("attempts", 1);
    span.record("attempts", 3);
    span.record("outcome", "ok");
  }
  ASSERT_EQ(sink->spans().size(), 1u);
  ASSERT_EQ(sink->exits.size(), 1u);
  for (const auto& s : {sink->spans()[0], sink->exits[0]}) {
    ASSERT_EQ(s.fields.size(), 3u);
    EXPECT_EQ(s.fields[0].value, "api");
    EXPECT_EQ(s.fields[1].name, "attempts");
    EXPECT_EQ(s.fields[1].value, 3);
    EXPECT_EQ(s.fields[2].value, "ok");
  }
  EXPECT_EQ(sink->spans()[0].id, sink->exits[0].id);
}

// With no sink, VARN_SPAN and VARN_INFO do not evaluate their field expressions. The single count
// in built comes from record(), whose argument C++ evaluates before the call.
TEST(LogSpan, WithoutASinkNothingIsBuiltOrRecorded) {
  ASSERT_FALSE(log::enabled());
  int built = 0;
  auto value = [&] {
    ++built;
    return 1;
  };
  VARN_SPAN(span, log::Level::info, kTarget, "varn.call", {"target", value()});
  EXPECT_FALSE(span.is_open());
  span.record("attempts", value());  // the argument is evaluated, but not converted
  EXPECT_EQ(built, 1);
  VARN_INFO(kTarget, "event", {"n", value()});
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(log::current_span_stack().empty());

  // A span opened without a sink stays inert when one is installed later.
  auto sink = std::make_shared<log::CapturingSink>();
  // A span that began closed stays closed after a sink appears: the late record is dropped, the
  // probe event carries no span, and the new sink records no span.
  log::ScopedSink installed(sink);
  span.record("late", true);
  EXPECT_EQ(spans_of_next_event(), std::vector<std::string>{});
  EXPECT_TRUE(sink->spans().empty());
}

}  // namespace
}  // namespace varn
