// The response caches through the engine: the cache plan, memory hits and
// expiry, and the persistent cache on a real SQLite file, including entries
// it must not serve and journal failures, which are warnings and never a
// failed or wrong call.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/response_cache.h"
#include "journal/sqlite_journal.h"
#include "support/log.h"
#include "support/msgpack.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::PausedEngine;
using testing::ScriptedEffect;
using testing::TempDir;
using testing::error_result;
using testing::ok_result;
using testing::read_feed;
using testing::request_for;

// Builds a request for a target with an args_hash set, the pair the cache plan needs. The defaults
// "api" and "h1" give the persistent key "api#h1", which the fixture below reads and writes
// directly.
Request cached_request(std::string target = "api", std::string args_hash = "h1") {
  Request request = request_for(std::move(target));
  request.args_hash = std::move(args_hash);
  return request;
}

// Puts a cache section, plus any other per-target settings passed in extra, under target "api".
// extra is copied first, so a "cache" key inside it would be replaced by the cache argument.
Json cache_policy(const Json& cache, const Json& extra = Json::object()) {
  Json target = extra;
  target["cache"] = cache;
  return {{"target", {{"api", target}}}};
}

// Opens a journal on the file and shares it. A failed open fails the current test through
// EXPECT_TRUE and returns nullptr, which callers such as the fixture's SetUp then check.
std::shared_ptr<SqliteJournal> open_journal(const std::filesystem::path& path) {
  auto opened = SqliteJournal::open(path);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return nullptr;
  return std::shared_ptr<SqliteJournal>(std::move(*opened));
}

// Each row reconfigures the engine with or without a journal and checks the plan's variant index
// (0 none, 1 memory, 2 persistent) and its fields. ttl strings become milliseconds: "1m" gives
// 60000, "2s" gives 2000 and "1h" gives 3600000. A persistent scope without a journal falls back
// to a memory plan with the same ttl, mode off wins over any scope, and dev mode still caches.
TEST(CachePlan, FollowsThePolicyTheRequestAndTheJournal) {
  TempDir dir;
  // Two engines are needed because a journal is attached per engine, while the journal choice
  // changes from row to row.
  PausedEngine with_journal;
  with_journal.engine->attach_journal(open_journal(dir / "journal.db"));
  PausedEngine without_journal;

  struct Case {
    const char* name;
    const char* cache;  // the cache section, nullptr for none
    bool args_hash;
    bool journal;
    int kind;  // 0 none, 1 memory, 2 persistent
    std::uint64_t ttl;
  };
  const Case cases[] = {
      {"no cache section", nullptr, true, true, 0, 0},
      {"no args_hash", R"({"ttl": "1m"})", false, true, 0, 0},
      {"no ttl", R"({"scope": "memory"})", true, true, 0, 0},
      {"mode off", R"({"ttl": "1m", "mode": "off"})", true, true, 0, 0},
      {"mode dev caches", R"({"ttl": "1m", "mode": "dev"})", true, true, 1, 60000},
      {"memory scope with a journal", R"({"ttl": "2s", "scope": "memory"})", true, true, 1, 2000},
      {"persistent scope with a journal", R"({"ttl": "1h", "scope": "persistent"})", true, true, 2, 3600000},
      {"persistent scope without a journal", R"({"ttl": "1h", "scope": "persistent"})", true, false, 1, 3600000},
      {"persistent, mode off", R"({"ttl": "1h", "scope": "persistent", "mode": "off"})", true, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PausedEngine& e = c.journal ? with_journal : without_journal;
    // A row without a cache section configures an empty policy, so that row sees no target
    // settings at all.
    e.configure_ok(c.cache != nullptr ? cache_policy(Json::parse(c.cache)) : Json::object());
    // The args_hash "h#1" contains '#' on purpose: the persistent key joins target and args_hash
    // with '#' and no escaping, giving "api#h#1".
    Request request = c.args_hash ? cached_request("api", "h#1") : request_for("api");
    // The plan is computed from the effective cache settings for "api" right after the configure
    // above, so each row sees only its own section.
    const CachePlan plan = e.engine->plan_cache("api", e.engine->policy()->effective("api").cache, request);
    ASSERT_EQ(static_cast<int>(plan.index()), c.kind);
    if (const auto* memory = std::get_if<MemoryCachePlan>(&plan)) {
      EXPECT_EQ(memory->target, "api");
      EXPECT_EQ(memory->args_hash, "h#1");
      EXPECT_EQ(memory->ttl_ms, c.ttl);
    } else if (const auto* persistent = std::get_if<PersistentCachePlan>(&plan)) {
      EXPECT_EQ(persistent->key, "api#h#1");
      EXPECT_EQ(persistent->ttl_ms, c.ttl);
    }
  }
}

// A live call fills the memory cache, and the identical second call on the paused runtime must be
// a hit. The hit reports no attempts, no throttling, the stored payload and a closed breaker.
TEST(MemoryCache, AHitMakesNoAttemptAndCountsASuccess) {
  TempDir dir;
  PausedEngine e(&dir.path());
  // A breaker and a rate are set, and neither is consulted by a hit.
  e.configure_ok(cache_policy({{"ttl", "1m"}}, {{"breaker", {{"failures", 1}}}, {"rate", "1/min"}}));
  ScriptedEffect effect({ok_result({{"n", 1}})});
  const CallOutcome live = e.run(cached_request(), effect);
  ASSERT_TRUE(live.is_ok());
  EXPECT_FALSE(live.from_cache);
  const CallOutcome hit = e.run(cached_request(), effect);
  // Both runs share one effect, so a single recorded call proves the hit never reached it.
  EXPECT_EQ(effect.calls().size(), 1u);
  EXPECT_TRUE(hit.is_ok());
  EXPECT_TRUE(hit.from_cache);
  EXPECT_EQ(hit.attempts, 0u);
  EXPECT_FALSE(hit.throttled);
  EXPECT_EQ(hit.payload, Json({{"n", 1}}));
  EXPECT_EQ(hit.breaker, BreakerState::closed);
  const TargetStats stats = e.stats("api");
  // The whole stats struct is compared, so a hit that skipped booking or added an attempt changes
  // the result.
  EXPECT_EQ(stats, (TargetStats{2, 1, 0, 2, 0, 1, 0}));

  e.engine->flush_events();
  const auto feed = read_feed(dir.path());
  std::vector<std::string> second;
  // Trace ids count calls on this engine, so "t-000002" is the cache hit. Its events must be
  // exactly start, hit and end, with no attempt events between them.
  for (const auto& line : feed.events) {
    if (line.value("call", "") == "t-000002") second.push_back(line["event"]);
  }
  EXPECT_EQ(second, (std::vector<std::string>{"call_start", "cache_hit", "call_end"}));
  EXPECT_EQ(feed.of_kind("cache_miss").at(0)["scope"], "memory");
  EXPECT_EQ(feed.of_kind("cache_hit").at(0)["scope"], "memory");
  // Index 1 is the second call's end event, and its attempts field must be 0.
  EXPECT_EQ(feed.of_kind("call_end").at(1)["attempts"], 0);
}

// With a 1s ttl the entry still serves payload 1 at 999ms. At 1000ms its expiry equals now, so the
// lookup misses and the failing effect runs exactly once, because retry attempts is 1. That
// failure leaves the map empty.
TEST(MemoryCache, AnEntryExpiringNowMissesAndIsRemoved) {
  PausedEngine e;
  e.configure_ok(cache_policy({{"ttl", "1s"}}, {{"retry", {{"attempts", 1}}}}));
  ScriptedEffect first({ok_result(1)});
  e.run(cached_request(), first);
  e.runtime.advance(999ms);
  ScriptedEffect unused({ok_result(2)});
  EXPECT_EQ(e.run(cached_request(), unused).payload, Json(1));
  e.runtime.advance(1ms);
  // Expiry equals now: a miss, and the entry goes; the failed call stores nothing.
  ScriptedEffect failing({error_result(ErrorClass::conn)});
  const CallOutcome missed = e.run(cached_request(), failing);
  EXPECT_EQ(failing.calls().size(), 1u);
  EXPECT_FALSE(missed.is_ok());
  // The memory cache is counted under the target's lock. Counting it through another call would
  // itself change the cache.
  EXPECT_EQ(e.engine->targets().find("api")->lock()->memory_cache.size(), 0u);
}

// The first call fails after its single attempt. ok_result(5) is the effect's next scripted
// result, so the second call can return 5 only by running live.
TEST(MemoryCache, FailuresAreNeverStored) {
  PausedEngine e;
  e.configure_ok(cache_policy({{"ttl", "1m"}}, {{"retry", {{"attempts", 1}}}}));
  ScriptedEffect effect({error_result(ErrorClass::conn), ok_result(5)});
  EXPECT_FALSE(e.run(cached_request(), effect).is_ok());
  const CallOutcome second = e.run(cached_request(), effect);
  EXPECT_FALSE(second.from_cache);
  EXPECT_EQ(second.payload, Json(5));
  // The third identical call is served from the entry the second call stored.
  EXPECT_TRUE(e.run(cached_request(), effect).from_cache);
  // Another args_hash and a request without one are separate.
  EXPECT_FALSE(e.run(cached_request("api", "h2"), effect).from_cache);
  // A request without an args_hash gets no cache plan, so the repeat on the next line also runs
  // live.
  EXPECT_FALSE(e.run(request_for("api"), effect).from_cache);
  EXPECT_FALSE(e.run(request_for("api"), effect).from_cache);
}

// 18446744073709551615 is the largest uint64 millisecond count, so expiry at now plus that ttl
// cannot be represented. The entry must still hit after a hundred years of paused time and make no
// second effect call.
TEST(MemoryCache, ATtlTooLongToRepresentNeverExpires) {
  PausedEngine e;
  e.configure_ok(cache_policy({{"ttl", "18446744073709551615ms"}}));
  ScriptedEffect effect({ok_result(1)});
  e.run(cached_request(), effect);
  e.runtime.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(e.run(cached_request(), effect).from_cache);
  EXPECT_EQ(effect.calls().size(), 1u);
}

TEST(MemoryCache, ThePurgeBeforeAnInsertRemovesEveryExpiredEntry) {
  MemoryCache cache;
  const Instant t0{};
  const auto payload = std::make_shared<const Json>(1);
  for (int i = 0; i < 100; ++i) cache.insert("k" + std::to_string(i), payload, t0 + std::chrono::milliseconds(i));
  // Replacing keys leaves stale expiries behind; they never remove a live entry.
  for (int i = 0; i < 50; ++i) cache.insert("k" + std::to_string(i), payload, t0 + std::chrono::hours(1));
  EXPECT_EQ(cache.purge_expired(t0 + std::chrono::milliseconds(99)), 50u);
  EXPECT_EQ(cache.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_NE(cache.lookup("k" + std::to_string(i), t0), nullptr) << i;
  // At 1h the 50 remaining entries expire, again because expiry equals now.
  EXPECT_EQ(cache.purge_expired(t0 + std::chrono::hours(1)), 50u);
  EXPECT_TRUE(cache.empty());
  // Many replacements of one key keep a single entry that expires on time.
  for (int i = 0; i < 1000; ++i) cache.insert("same", payload, t0 + std::chrono::milliseconds(2000 + i));
  EXPECT_EQ(cache.purge_expired(t0 + std::chrono::milliseconds(2998)), 0u);
  EXPECT_EQ(cache.purge_expired(t0 + std::chrono::milliseconds(2999)), 1u);
}

// ---- Persistent cache on a real SQLite file ----------------------------------

// A journal whose cache operations fail, over a real SqliteJournal for the rest.
class FailingCacheJournal final : public Journal {
 public:
  // Holds the journal that every method forwards to. Only cache_put and cache_get look at the two
  // flags.
  explicit FailingCacheJournal(std::shared_ptr<Journal> inner) : inner_(std::move(inner)) {}
  // When true, cache_get returns a storage error without reaching the inner journal.
  bool fail_get = false;
  // When true, cache_put returns a storage error and the inner journal receives nothing.
  bool fail_put = false;

  JournalResult<std::string> begin_flow(const NewFlow& f) override { return inner_->begin_flow(f); }
  JournalResult<std::optional<StepRecord>> step_matching(std::string_view id, uint64_t seq,
                                                         std::string_view key) override {
    return inner_->step_matching(id, seq, key);
  }
  JournalResult<std::optional<KeyedStep>> step_at(std::string_view id, uint64_t seq) override {
    return inner_->step_at(id, seq);
  }
  JournalResult<std::optional<FlowRecord>> get_flow(std::string_view id) override { return inner_->get_flow(id); }
  JournalResult<void> complete_flow(std::string_view id, FlowStatus status) override {
    return inner_->complete_flow(id, status);
  }
  JournalResult<bool> complete_flow_held(std::string_view id, FlowStatus status, const LeaseFence& fence) override {
    return inner_->complete_flow_held(id, status, fence);
  }
  JournalResult<std::vector<FlowRecord>> running_flows(bool recoverable) override {
    return inner_->running_flows(recoverable);
  }
  JournalResult<std::optional<int64_t>> take_lease(std::string_view id, std::string_view holder, Ttl ttl,
                                                   std::optional<int64_t> superseding) override {
    return inner_->take_lease(id, holder, ttl, superseding);
  }
  JournalResult<bool> renew_lease(std::string_view id, const LeaseFence& fence, Ttl ttl) override {
    return inner_->renew_lease(id, fence, ttl);
  }
  JournalResult<FencedWrite> record_step_fenced(std::string_view id, uint64_t seq, std::string_view key,
                                                const StepRecord& step, const LeaseFence& fence,
                                                bool replace_finished, StepRowVersion* version = nullptr) override {
    return inner_->record_step_fenced(id, seq, key, step, fence, replace_finished, version);
  }
  JournalResult<void> cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) override {
    // The error is returned before the inner put, so the file never gets the entry.
    if (fail_put) return std::unexpected(JournalError::storage("disk is full"));
    return inner_->cache_put(key, value, ttl);
  }
  JournalResult<std::optional<JournalBytes>> cache_get(std::string_view key) override {
    if (fail_get) return std::unexpected(JournalError::storage("disk I/O error"));
    return inner_->cache_get(key);
  }
  JournalResult<std::vector<FlowRecord>> flows_by_entrypoint(std::string_view entrypoint) override {
    return inner_->flows_by_entrypoint(entrypoint);
  }
  JournalResult<std::vector<KeyedStep>> steps_for_flow(std::string_view id) override {
    return inner_->steps_for_flow(id);
  }

 private:
  std::shared_ptr<Journal> inner_;
};

// Each test gets a fresh journal file in a temp dir and an engine attached to it. The engine has a
// 1h persistent cache for "api" and one attempt per call. A log sink captures records for the
// whole test.
class PersistentCache : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "journal.db";
    journal_ = open_journal(path_);
    ASSERT_NE(journal_, nullptr);
    e_.engine->attach_journal(journal_);
    // With one attempt a failing call fails at once, so a test needs only one scripted error to
    // show that nothing is stored.
    e_.configure_ok(cache_policy({{"ttl", "1h"}, {"scope", "persistent"}}, {{"retry", {{"attempts", 1}}}}));
  }

  // Writes bytes under the key the engine uses for cached_request(), with a 1h ttl. This bypasses
  // the engine's encoding, so tests can plant entries the engine did not write.
  void put_raw(std::vector<uint8_t> bytes) {
    ASSERT_TRUE(journal_->cache_put("api#h1", bytes, Ttl::from_ms(3600000)).has_value());
  }

  // The one WARN of `message`, checked for its target and field `field`.
  std::string warned(std::string_view message, std::string_view field) {
    // Returns the named field of the single matching warning. If there are zero or several
    // matches, the test fails and an empty string comes back.
    const auto found = capture_->find(log::Level::warn, message);
    EXPECT_EQ(found.size(), 1u) << message;
    if (found.size() != 1) return {};
    EXPECT_EQ(found[0].target, "varnrun_core::engine");
    EXPECT_EQ(*found[0].field("target"), "api");
    const Json* value = found[0].field(field);
    return value != nullptr ? value->get<std::string>() : std::string();
  }

  // Counts every WARN record in the current capture, whatever its message.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& record : capture_->records()) n += record.level == log::Level::warn ? 1 : 0;
    return n;
  }

  TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<SqliteJournal> journal_;
  PausedEngine e_;
  // Members are initialized in declaration order. capture_ is declared before installed_, so the
  // sink already exists when installed_ installs it.
  std::shared_ptr<log::CapturingSink> capture_ = std::make_shared<log::CapturingSink>();
  log::ScopedSink installed_{capture_};
};

// The second engine opens the same file through its own journal and has an empty memory cache, so
// its hit can only come from the file.
TEST_F(PersistentCache, ASecondEngineIsServedFromTheFile) {
  ScriptedEffect effect({ok_result({{"answer", 42}})});
  const CallOutcome live = e_.run(cached_request(), effect);
  ASSERT_TRUE(live.is_ok());
  EXPECT_FALSE(live.from_cache);

  PausedEngine second;
  second.engine->attach_journal(open_journal(path_));
  second.configure_ok(cache_policy({{"ttl", "1h"}, {"scope", "persistent"}}));
  ScriptedEffect unused({ok_result(0)});
  const CallOutcome hit = second.run(cached_request(), unused);
  EXPECT_TRUE(unused.calls().empty());
  EXPECT_TRUE(hit.from_cache);
  EXPECT_EQ(hit.attempts, 0u);
  EXPECT_EQ(hit.payload, Json({{"answer", 42}}));
  EXPECT_EQ(second.stats("api"), (TargetStats{1, 0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(warnings(), 0u);
  // The hit's DEBUG record names its scope.
  const auto hits = capture_->find(log::Level::debug, "cache hit");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].field("scope"), "persistent");
}

// ok_result(true) is stored as the envelope bytes and compared byte for byte. Any change to the
// envelope's keys, their order or the schema tag fails the test.
TEST_F(PersistentCache, StoresTheEnvelopeBytes) {
  ScriptedEffect effect({ok_result(true)});
  e_.run(cached_request(), effect);
  auto stored = journal_->cache_get("api#h1");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  std::vector<uint8_t> expected = {0x82, 0xa6, 's', 'c', 'h', 'e', 'm', 'a', 0xad};
  for (char c : std::string_view("varn.cache/v1")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xa7);
  for (char c : std::string_view("payload")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0xc3);
  EXPECT_EQ(**stored, expected);
  // Nothing went to the memory cache.
  EXPECT_EQ(e_.engine->targets().find("api")->lock()->memory_cache.size(), 0u);
}

// Both entries are built by hand: a two-element array of tag and payload, and a map with an extra
// key before the schema key. Both must be served with no warning. Each case overwrites "api#h1"
// through put_raw, so the second case replaces the first.
TEST_F(PersistentCache, ServesTheArrayFormAndAMapWithExtraKeys) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> array_form;
  append_msgpack_array_header(array_form, 2);
  append_msgpack_string(array_form, "varn.cache/v1");
  ASSERT_TRUE(append_msgpack(array_form, Json({{"k", "v"}}), 2).has_value());
  std::vector<uint8_t> extra_keys;
  append_msgpack_map_header(extra_keys, 3);
  append_msgpack_string(extra_keys, "payload");
  ASSERT_TRUE(append_msgpack(extra_keys, Json({{"k", "v"}}), 2).has_value());
  append_msgpack_string(extra_keys, "written_by");
  append_msgpack_string(extra_keys, "another version");
  append_msgpack_string(extra_keys, "schema");
  append_msgpack_string(extra_keys, "varn.cache/v1");
  for (const Case& c : {Case{"array form", array_form}, Case{"extra keys", extra_keys}}) {
    SCOPED_TRACE(c.name);
    put_raw(c.bytes);
    ScriptedEffect unused({ok_result(0)});
    const CallOutcome hit = e_.run(cached_request(), unused);
    EXPECT_TRUE(hit.from_cache);
    EXPECT_EQ(hit.payload, Json({{"k", "v"}}));
  }
  EXPECT_EQ(warnings(), 0u);
}

// Each row plants an entry the engine must reject. The call then runs live and returns "fresh",
// with exactly one warning whose reason text is compared exactly, including the escaped quote and
// newline of a bad tag.
TEST_F(PersistentCache, EntriesItCannotServeAreWarningsAndTheCallRunsLive) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string reason;
  };
  // encode_cache_payload builds a well-formed envelope with a chosen tag. The first two rows
  // therefore differ from a good entry only in their schema.
  const auto envelope = [](std::string_view tag) { return *encode_cache_payload(tag, Json("stale")); };
  const Case cases[] = {
      {"a step envelope", envelope("varn.step/v1"), R"(unrecognized cache payload schema "varn.step/v1")"},
      {"a tag with quotes", envelope("a\"b\n"), R"(unrecognized cache payload schema "a\"b\n")"},
      {"garbage", {0xc1, 0x00}, "messagepack decode failed: invalid MessagePack marker 0xc1"},
      {"a bare string", {0xa1, 'x'}, R"(messagepack decode failed: invalid type: string "x", expected struct CachePayloadOwned)"},
      {"binary inside the payload", {0x92, 0xad, 'v', 'a', 'r', 'n', '.', 'c', 'a', 'c', 'h', 'e', '/', 'v', '1', 0xc4, 0x00},
       "messagepack decode failed: invalid type: byte array, expected any valid JSON value"},
  };
  int live_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row, installed for the row's scope and pointed to by capture_, makes
    // warned and warnings count only this row's records.
    auto capture = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(capture);
    capture_ = capture;
    put_raw(c.bytes);
    ScriptedEffect effect({ok_result("fresh")});
    const CallOutcome outcome = e_.run(cached_request(), effect);
    // Every row makes exactly one live attempt, so the target's attempts must equal live_calls at
    // the end.
    ++live_calls;
    EXPECT_EQ(effect.calls().size(), 1u);
    EXPECT_TRUE(outcome.is_ok());
    EXPECT_FALSE(outcome.from_cache);
    EXPECT_EQ(outcome.payload, Json("fresh"));
    EXPECT_EQ(warned("persistent cache entry undecodable; serving live", "reason"), c.reason);
    EXPECT_EQ(warnings(), 1u);
  }
  EXPECT_EQ(e_.stats("api").cache_hits, 0u);
  EXPECT_EQ(e_.stats("api").attempts, static_cast<std::uint64_t>(live_calls));
}

TEST_F(PersistentCache, ReadAndWriteFailuresAreWarnings) {
  // A separate engine uses the failing wrapper over the fixture's file. Both the read and the
  // write fail, yet the call returns its live payload, with one warning for each failure carrying
  // the journal error's message.
  auto failing = std::make_shared<FailingCacheJournal>(journal_);
  PausedEngine e;
  e.engine->attach_journal(failing);
  e.configure_ok(cache_policy({{"ttl", "1h"}, {"scope", "persistent"}}));
  failing->fail_get = true;
  failing->fail_put = true;
  ScriptedEffect effect({ok_result(7)});
  const CallOutcome outcome = e.run(cached_request(), effect);
  EXPECT_TRUE(outcome.is_ok());
  EXPECT_EQ(outcome.payload, Json(7));
  EXPECT_EQ(warned("persistent cache read failed; serving live", "error"),
            JournalError::storage("disk I/O error").message());
  EXPECT_EQ(warned("persistent cache write failed; entry not stored", "error"),
            JournalError::storage("disk is full").message());
  // With reads restored, the next call still misses, because the failed put left no entry in the
  // file.
  failing->fail_get = false;
  ScriptedEffect again({ok_result(8)});
  EXPECT_FALSE(e.run(cached_request(), again).from_cache);  // nothing was stored
}

TEST_F(PersistentCache, APayloadTooDeepToEncodeIsAWarning) {
  Json deep = Json::array();
  // 1022 wraps around the innermost empty array give 1023 nesting levels. That is past what the
  // encoder accepts, so the call still returns the payload while a warning names the depth limit
  // and the key stays absent from the file.
  for (int i = 0; i < 1022; ++i) deep = Json::array({deep});  // 1023 levels
  ScriptedEffect effect({ok_result(deep)});
  const CallOutcome outcome = e_.run(cached_request(), effect);
  EXPECT_TRUE(outcome.is_ok());
  EXPECT_EQ(outcome.payload, deep);
  EXPECT_EQ(warned("persistent cache encode failed; entry not stored", "error"), "depth limit exceeded");
  auto stored = journal_->cache_get("api#h1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());
}

// The fixture engine's failing call leaves no row for the key. A second engine, which has a feed,
// then shares the journal: its first call misses and stores, its second hits, and both events name
// the persistent scope.
TEST_F(PersistentCache, EventsSayPersistentAndFailuresAreNotStored) {
  ScriptedEffect failing({error_result(ErrorClass::conn)});
  EXPECT_FALSE(e_.run(cached_request(), failing).is_ok());
  auto stored = journal_->cache_get("api#h1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());

  TempDir feed_dir;
  PausedEngine e(&feed_dir.path());
  e.engine->attach_journal(journal_);
  e.configure_ok(cache_policy({{"ttl", "1h"}, {"scope", "persistent"}}));
  ScriptedEffect effect({ok_result(1)});
  e.run(cached_request(), effect);
  e.run(cached_request(), effect);
  e.engine->flush_events();
  const auto feed = read_feed(feed_dir.path());
  EXPECT_EQ(feed.of_kind("cache_miss").at(0)["scope"], "persistent");
  EXPECT_EQ(feed.of_kind("cache_hit").at(0)["scope"], "persistent");
  EXPECT_EQ(effect.calls().size(), 1u);
}

}  // namespace
}  // namespace varn
