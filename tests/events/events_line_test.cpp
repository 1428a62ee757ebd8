// The bytes of feed lines: member order, optional members, numbers and string
// escaping, and the TraceRef text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/events/live_event.h"
#include "engine/events/trace_ref.h"
// The engine emits cache events while it holds the policy's cache section, so
// its sources include both headers: the event types must not collide with the
// policy's.
#include "policy/policy.h"
#include "support/json.h"

namespace varn {
namespace {

// One expected feed line: the record holds the version, seq, ms and the event, and line is the
// text without the newline that event_line appends.
struct LineCase {
  const char* name;
  EventRecord record;
  std::string line;
};

TEST(EventLine, EveryKindWritesItsMembersInTheFeedOrder) {
  // Members always come in the order v, seq, ms, event, then the kind's own members; an optional
  // member that is nullopt is left out entirely rather than written as null, as the two
  // attempt_error and the two call_end cases show.
  const std::vector<LineCase> cases = {
      {"run_start", {1, 0, 0, event::RunStart{"0192a5c3e10-03fa", 1727000000000, 4242}},
       R"({"v":1,"seq":0,"ms":0,"event":"run_start","run":"0192a5c3e10-03fa","wall_ms":1727000000000,"pid":4242})"},
      {"call_start", {1, 1, 5, event::CallStart{"t-000001", "api", "GET /v1/items"}},
       R"({"v":1,"seq":1,"ms":5,"event":"call_start","call":"t-000001","target":"api","op":"GET /v1/items"})"},
      {"cache_hit", {1, 2, 6, event::CacheHit{"t-000001", "api", event::CacheScope::memory}},
       R"({"v":1,"seq":2,"ms":6,"event":"cache_hit","call":"t-000001","target":"api","scope":"memory"})"},
      {"cache_miss", {1, 3, 6, event::CacheMiss{"t-000001", "api", event::CacheScope::persistent}},
       R"({"v":1,"seq":3,"ms":6,"event":"cache_miss","call":"t-000001","target":"api","scope":"persistent"})"},
      {"throttle", {1, 4, 7, event::Throttle{"t-000002", "llm", 250}},
       R"({"v":1,"seq":4,"ms":7,"event":"throttle","call":"t-000002","target":"llm","wait_ms":250})"},
      {"breaker_reject", {1, 5, 8, event::BreakerReject{"t-000003", "db"}},
       R"({"v":1,"seq":5,"ms":8,"event":"breaker_reject","call":"t-000003","target":"db"})"},
      {"breaker_half_open", {1, 6, 9, event::BreakerHalfOpen{"t-000004", "db"}},
       R"({"v":1,"seq":6,"ms":9,"event":"breaker_half_open","call":"t-000004","target":"db"})"},
      {"breaker_open", {1, 7, 10, event::BreakerOpen{"t-000004", "db", 30000}},
       R"({"v":1,"seq":7,"ms":10,"event":"breaker_open","call":"t-000004","target":"db","cooldown_ms":30000})"},
      {"breaker_close", {1, 8, 11, event::BreakerClose{"t-000005", "db"}},
       R"({"v":1,"seq":8,"ms":11,"event":"breaker_close","call":"t-000005","target":"db"})"},
      {"attempt_start", {1, 9, 12, event::AttemptStart{"t-000006", "api", 2}},
       R"({"v":1,"seq":9,"ms":12,"event":"attempt_start","call":"t-000006","target":"api","attempt":2})"},
      {"attempt_error with status", {1, 10, 13, event::AttemptError{"t-000006", "api", 2, "http", 503}},
       R"({"v":1,"seq":10,"ms":13,"event":"attempt_error","call":"t-000006","target":"api","attempt":2,"class":"http","http_status":503})"},
      {"attempt_error without status", {1, 11, 14, event::AttemptError{"t-000006", "api", 3, "timeout", std::nullopt}},
       R"({"v":1,"seq":11,"ms":14,"event":"attempt_error","call":"t-000006","target":"api","attempt":3,"class":"timeout"})"},
      {"backoff", {1, 7, 1500, event::Backoff{"t-000003", "api", 1, 200}},
       R"({"v":1,"seq":7,"ms":1500,"event":"backoff","call":"t-000003","target":"api","attempt":1,"wait_ms":200})"},
      {"call_end with error", {1, 12, 15, event::CallEnd{"t-000006", "api", "error", "VARN-E010", 3}},
       R"({"v":1,"seq":12,"ms":15,"event":"call_end","call":"t-000006","target":"api","result":"error","code":"VARN-E010","attempts":3})"},
      {"call_end ok", {1, 13, 16, event::CallEnd{"t-000007", "api", "ok", std::nullopt, 0}},
       R"({"v":1,"seq":13,"ms":16,"event":"call_end","call":"t-000007","target":"api","result":"ok","attempts":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // event_line ends each line with "\n", one JSON object per line.
    EXPECT_EQ(event_line(c.record), c.line + "\n");
    // The line is one JSON object that a standard reader accepts.
    EXPECT_TRUE(Json::accept(c.line));
  }
}

TEST(EventLine, NumbersAreWrittenInFullDecimal) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  // Each integer member is at its type's maximum, u64 for seq and ms, u32 for attempt and 65535
  // for the status, and must appear as plain decimal digits with no exponent or rounding.
  EventRecord record{1, u64max, u64max,
                     event::AttemptError{"c", "t", std::numeric_limits<std::uint32_t>::max(), "http", 65535}};
  EXPECT_EQ(event_line(record),
            R"({"v":1,"seq":18446744073709551615,"ms":18446744073709551615,"event":"attempt_error","call":"c","target":"t","attempt":4294967295,"class":"http","http_status":65535})"
            "\n");
  // Zero values are written as 0, and a status of 0 is still written because it is set rather than
  // nullopt.
  EXPECT_EQ(event_line({1, 0, 0, event::AttemptError{"c", "t", 0, "http", 0}}),
            R"({"v":1,"seq":0,"ms":0,"event":"attempt_error","call":"c","target":"t","attempt":0,"class":"http","http_status":0})"
            "\n");
}

TEST(EventLine, StringsAreEscapedLikeAStandardCompactWriter) {
  struct EscapeCase {
    std::string text;
    std::string literal;
  };
  const std::vector<EscapeCase> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string out;
    // append_json_string appends the quoted literal to out, so starting from an empty string the
    // result is the literal alone.
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.literal);
    // Same bytes as the JSON library's compact writer, and they read back.
    EXPECT_EQ(out, Json(c.text).dump());
    // Parsing the output gives back the original text, so escaping loses nothing for valid input.
    EXPECT_EQ(Json::parse(out).get<std::string>(), c.text);
  }
}

TEST(EventLine, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Each invalid sequence is replaced instead of dropped or copied, so the written string is
  // always valid UTF-8, and valid bytes around the bad ones, such as the a, b and x, are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},              // never valid
      {"\x80", "\"\xEF\xBF\xBD\""},                         // stray continuation
      {"\xC3", "\"\xEF\xBF\xBD\""},                         // truncated at the end
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},         // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},  // past U+10FFFF
  };
  for (const auto& [text, literal] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, literal);
    // No round trip is checked here: after replacement the original bytes cannot be recovered.
    EXPECT_TRUE(Json::accept(out)) << out;
  }
}

TEST(EventLine, TextsInsideEventsAreEscaped) {
  // Quotes, newlines and backslashes inside call, target and op are escaped the same way
  // append_json_string escapes a bare string.
  EventRecord record{1, 3, 4, event::CallStart{"t-\"1\"", "api\n", "POST /x\\y"}};
  EXPECT_EQ(event_line(record),
            R"({"v":1,"seq":3,"ms":4,"event":"call_start","call":"t-\"1\"","target":"api\n","op":"POST /x\\y"})"
            "\n");
}

TEST(TraceRefText, IsRunIdHashSeq) {
  // The text is the run id, "#", then the seq in decimal; the fmt formatter gives the same text as
  // to_string, and the largest u64 seq is written in full.
  const TraceRef ref{"0192a5c3e10-03fa", 2};
  EXPECT_EQ(to_string(ref), "0192a5c3e10-03fa#2");
  EXPECT_EQ(fmt::format("trace: varn trace {}", ref), "trace: varn trace 0192a5c3e10-03fa#2");
  EXPECT_EQ(to_string(TraceRef{"r", 18446744073709551615ull}), "r#18446744073709551615");
}

}  // namespace
}  // namespace varn
