// The engine's state, construction and configuration: everything but the
// layer chain (engine_calls.cpp).
#include "engine/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "engine/events/event_feed.h"
#include "policy/resolve.h"
#include "support/log.h"

namespace varn {

namespace {

// "t-" and `number` in decimal, zero-padded to at least six digits. Built
// by hand: it runs once per call, and up to 13 digits the text stays in the
// string's own buffer.
std::string trace_id_for(std::uint64_t number) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count < 6) digits[count++] = '0';
  std::string id;
  id.resize(2 + static_cast<std::size_t>(count));
  id[0] = 't';
  id[1] = '-';
  for (int i = 0; i < count; ++i) id[2 + static_cast<std::size_t>(i)] = digits[count - 1 - i];
  return id;
}

// The member `name` of `value` when `value` is an object that has it.
const Json* member(const Json* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto& object = value->get_ref<const Json::object_t&>();
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

// Logs the breaker lint of one layer.
void lint_breaker(std::string_view label, const std::optional<TargetPolicy>& layer) {
  if (!layer || !layer->breaker) return;
  const BreakerPolicy& breaker = *layer->breaker;
  if (breaker.failures && (breaker.window || breaker.failure_rate || breaker.min_calls)) {
    log::emit(log::Level::warn, kEngineLogTarget,
              fmt::format("policy {}.breaker sets `failures` (count mode) alongside rate-mode knobs "
                          "(window/failure_rate/min_calls), which are inert in count mode. Remove "
                          "`failures` to select rate mode.",
                          label));
  }
}

// The breaker lint: warns about every layer whose breaker sets `failures`
// together with a rate-mode knob, in the order defaults.outbound,
// defaults.llm, then the target entries in key order. Never refuses.
void lint_breakers(const Policy& policy) {
  if (!log::enabled()) return;
  lint_breaker("defaults.outbound", policy.defaults.outbound);
  lint_breaker("defaults.llm", policy.defaults.llm);
  for (const auto& [key, entry] : policy.target) {
    lint_breaker(fmt::format("target.\"{}\"", key), entry);
  }
}

}  // namespace

std::shared_ptr<Engine> Engine::create() { return create(open_event_sink()); }

std::shared_ptr<Engine> Engine::create(std::unique_ptr<EventSink> sink) {
  return std::make_shared<Engine>(Private{}, std::move(sink));
}

Engine::Engine(Private, std::unique_ptr<EventSink> sink)
    : sink_(std::move(sink)),
      origin_(runtime_now()),
      journal_("journal lock poisoned"),
      raw_policy_("raw policy lock poisoned", nullptr),
      policy_("policy lock poisoned", std::make_shared<const PolicySnapshot>(Policy{}, 1)) {}

Engine::~Engine() = default;

std::uint64_t whole_ms_between(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  // The difference of two values of the clock's representation always fits
  // its unsigned counterpart.
  const auto elapsed = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                       static_cast<std::uint64_t>(from.time_since_epoch().count());
  using Ratio = std::ratio_divide<Duration::period, std::milli>;
  static_assert(Ratio::num == 1, "the clock counts in fractions of a millisecond");
  return elapsed / static_cast<std::uint64_t>(Ratio::den);
}

std::uint64_t Engine::clock_ms() const noexcept { return whole_ms_between(origin_, runtime_now()); }

// ---- Calls ------------------------------------------------------------------

BegunCall Engine::begin_call(std::string_view target) {
  TargetEntry& entry = registry_.entry(target);
  const std::uint64_t current = policy_version_.load(std::memory_order_acquire);
  BegunCall call;
  call.entry = &entry;
  {
    auto state = entry.lock();
    ++state->stats.calls;
    if (state->policy_version == current) call.policy = state->policy;
  }
  const std::uint64_t number = call_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  call.outcome.trace_id = trace_id_for(number);  // the rest as CallOutcome::fresh leaves it
  if (!call.policy) {
    // The first call after a configure (or the target's first call): read
    // the target's aspects from the new snapshot and keep them in the entry.
    auto [version, policy] = read_effective(target);
    call.policy = policy;
    auto state = entry.lock();
    if (state->policy_version < version) {
      state->policy_version = version;
      state->policy = std::move(policy);
    }
  }
  return call;
}

std::pair<std::uint64_t, std::shared_ptr<const EffectivePolicy>> Engine::read_effective(
    std::string_view key) const {
  std::shared_ptr<const PolicySnapshot> snapshot = policy();
  // A copy per entry, so that calls of different targets never share a
  // reference count.
  return {snapshot->version, std::make_shared<const EffectivePolicy>(snapshot->effective(key))};
}

// ---- Configuration ----------------------------------------------------------

std::expected<void, VarnError> Engine::configure(Json document) {
  auto decoded = deserialize_policy(document);
  if (!decoded) {
    return std::unexpected(VarnError{
        ErrorCode::E001, fmt::format("policy invalid at {}: {}", decoded.error().path, decoded.error().message)});
  }
  if (decoded->journal) {
    if (auto selected = select_journal(*decoded->journal); !selected) {
      return std::unexpected(std::move(selected.error()));
    }
  }
  lint_breakers(*decoded);
  // Everything that can fail for want of memory happens before the first
  // lock, so a configure either replaces both forms or (failing) neither.
  // The version is settled under the lock: concurrent configures each
  // publish a higher one.
  auto snapshot = std::make_shared<PolicySnapshot>(std::move(*decoded), 0);
  {
    auto current = policy_.write();
    snapshot->version = (*current)->version + 1;
    *current = std::move(snapshot);
    policy_version_.store((*current)->version, std::memory_order_release);
  }
  {
    auto raw = raw_policy_.write();
    std::swap(*raw, document);
  }
  return {};  // the old document is released here, outside the lock
}

std::expected<void, VarnError> Engine::select_journal(std::string_view text) {
  JournalLocation location = resolve_journal_location(text);
  {
    auto slot = journal_.read();
    if (slot->location && *slot->location == location) return {};
  }
  // Opening connects (a PostgreSQL pool connects eight times): no lock here.
  auto opened = open_journal(location);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A connection string carries a password: only file paths are logged.
  if (location.kind() == JournalLocation::Kind::sqlite_file && log::enabled()) {
    log::emit(log::Level::debug, kEngineLogTarget, "journal selected by policy",
              {log::Field{"path", Json(location.path().string())}});
  }
  JournalSlot previous;
  {
    auto slot = journal_.write();
    previous = std::exchange(*slot, JournalSlot{std::move(*opened), std::move(location)});
  }
  return {};  // the old journal is released here, outside the lock (a pool joins its threads)
}

Json Engine::layer(std::string_view target, std::string_view key) const {
  auto raw = raw_policy_.read();
  const Json* document = &*raw;
  if (const Json* found = member(member(member(document, "target"), target), key)) return *found;
  const Json* defaults = member(document, "defaults");
  if (target.starts_with("llm:")) {
    if (const Json* found = member(member(defaults, "llm"), key)) return *found;
  }
  if (const Json* found = member(member(defaults, "outbound"), key)) return *found;
  return nullptr;
}

std::string Engine::resolve_target(std::string_view method, std::string_view host,
                                   std::optional<std::string_view> scheme, std::optional<std::uint16_t> port,
                                   std::optional<std::string_view> path) const {
  auto current = policy_.read();
  return (*current)->policy.resolve_target(method, host, scheme, port, path);
}

std::vector<std::pair<std::string, std::string>> Engine::known_llm_hosts() { return known_llm_host_pairs(); }

NondeterminismResponse Engine::on_nondeterminism() const {
  auto current = policy_.read();
  const auto& flows = (*current)->policy.flows;
  return flows ? flows->on_nondeterminism : NondeterminismResponse::fail;
}

std::shared_ptr<const PolicySnapshot> Engine::policy() const {
  auto current = policy_.read();
  return *current;
}

// ---- Journal and feed --------------------------------------------------------

std::shared_ptr<Journal> Engine::journal() const {
  auto slot = journal_.read();
  return slot->journal;
}

void Engine::attach_journal(std::shared_ptr<Journal> journal) {
  if (weak_from_this().use_count() > 1) {
    throw InternalError("attach_journal called on an engine that is already shared");
  }
  JournalSlot previous;
  {
    auto slot = journal_.write();
    previous = std::exchange(*slot, JournalSlot{std::move(journal), std::nullopt});
  }
}

std::expected<void, VarnError> Engine::rebuild_after_fork(
    const std::function<std::expected<std::shared_ptr<Journal>, VarnError>()>& reopen_attached) {
  journal_.forget_holders_after_fork();
  raw_policy_.forget_holders_after_fork();
  policy_.forget_holders_after_fork();
  registry_.forget_holders_after_fork();
  // The parent's: kept reachable, never destroyed in this process.
  static auto* parents = new std::vector<std::shared_ptr<void>>;
  if (sink_) parents->push_back(std::shared_ptr<EventSink>(sink_.release(), [](EventSink*) {}));
  sink_ = open_event_sink();
  JournalSlot inherited;
  {
    auto slot = journal_.read();
    inherited = *slot;
  }
  if (!inherited.journal) return {};
  parents->push_back(inherited.journal);
  auto reopened = inherited.location ? open_journal(*inherited.location) : reopen_attached();
  auto slot = journal_.write();
  if (!reopened) {
    *slot = JournalSlot{};
    return std::unexpected(std::move(reopened.error()));
  }
  *slot = JournalSlot{std::move(*reopened), std::move(inherited.location)};
  return {};
}

void Engine::flush_events() {
  if (sink_) sink_->flush();
}

}  // namespace varn
