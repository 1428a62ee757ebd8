/*
 * Keeps one process-wide sink behind a mutex and two atomic flags that set_sink updates together,
 * and the inline enabled() checks read without locking. emit and the Span members fetch the sink
 * under that mutex for each call, so a sink replaced meanwhile stays alive until the call returns.
 * Spans are pushed onto the current SpanStack when opened and removed from that same stack when
 * closed. CapturingSink records everything under its own mutex for tests.
 */
#include "support/log.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>

namespace varn::log {
namespace detail {

std::atomic<bool> g_enabled{false};
// Levels cast to 0 through 4, so -1 lets enabled(level) pass no level at all.
std::atomic<int> g_max_level{-1};

namespace {
// Never destroyed: a core thread (a lease heartbeat, a journal's worker) may
// log while exit() runs the static destructors.
std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<Sink>& sink_slot() {
  static auto* sink = new std::shared_ptr<Sink>;
  return *sink;
}

// Any thread may be inside the sink's mutex when another forks; the child
// has only the forking thread, so the mutex is held across the fork and
// given back on both sides.
void lock_before_fork() noexcept { sink_mutex().lock(); }
void unlock_after_fork() noexcept { sink_mutex().unlock(); }
const int fork_handler_registered = pthread_atfork(&lock_before_fork, &unlock_after_fork, &unlock_after_fork);
}  // namespace

// The copy is taken under the mutex, so a concurrent set_sink cannot destroy the sink while the
// caller is still using it.
std::shared_ptr<Sink> current_sink() {
  (void)fork_handler_registered;
  std::lock_guard<std::mutex> hold(sink_mutex());
  return sink_slot();
}

}  // namespace detail

namespace {
// The calling thread's own stack: current while no run time runs a task here.
thread_local SpanStack t_own_spans;
// Starts at 1 because 0 is SpanRecord's default id, so no opened span carries 0.
std::atomic<std::uint64_t> g_next_span_id{1};
}  // namespace

struct Span::State {
  SpanRecord record;
  SpanStack* stack;  // where the span was opened; it is removed from there
};

SpanStack& current_span_stack() noexcept {
  if (SpanStack* stack = detail::t_span_stack) return *stack;
  return t_own_spans;
}

// Inherited entries have no owner, and Span::close removes only entries it owns, so no span of
// this stack ever removes them.
void SpanStack::inherit(const SpanStack& parent) {
  for (const auto& e : parent.entries_) entries_.push_back(Entry{nullptr, e.name});
}

std::vector<std::string> SpanStack::names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.name);
  return names;
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

const Json* Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// The flags are stored under the same mutex as the swap, so two racing installs cannot leave one
// sink's flags paired with the other sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink, Level max_level) {
  std::lock_guard<std::mutex> hold(detail::sink_mutex());
  detail::g_enabled.store(sink != nullptr, std::memory_order_relaxed);
  detail::g_max_level.store(sink != nullptr ? static_cast<int>(max_level) : -1, std::memory_order_relaxed);
  return std::exchange(detail::sink_slot(), std::move(sink));
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  // Checked again because emit may be called directly, not only through VARN_LOG.
  if (!enabled(level)) return;
  auto sink = detail::current_sink();
  // The sink may have been removed between the level check and the lookup.
  if (!sink) return;
  Record record{level, std::string(target), std::string(message), std::move(fields),
                current_span_stack().names()};
  sink->on_event(record);
}

void Span::open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  auto sink = detail::current_sink();
  if (!sink) return;
  SpanStack& stack = current_span_stack();
  // The enclosing names are taken before this span's entry is pushed, so record.spans lists only
  // the spans around it.
  auto state = std::make_unique<State>(State{
      SpanRecord{level, std::string(target), std::string(name), std::move(fields),
                 g_next_span_id.fetch_add(1, std::memory_order_relaxed), stack.names()},
      &stack});
  stack.entries_.push_back(SpanStack::Entry{this, state->record.name});
  // Released only after push_back succeeds: if the push throws, the unique_ptr frees the state and
  // state_ stays null, so the span is inert.
  state_ = state.release();
  sink->on_span_enter(state_->record);
}

void Span::record_field(std::string_view field, Json value) {
  auto& fields = state_->record.fields;
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == field; });
  if (it == fields.end()) {
    fields.push_back(Field{std::string(field), std::move(value)});
    it = std::prev(fields.end());
  } else {
    it->value = std::move(value);
  }
  // The value is stored even when no sink is left, so on_span_exit of a later sink still sees it.
  if (!enabled()) return;
  if (auto sink = detail::current_sink()) sink->on_span_record(state_->record, *it);
}

void Span::close() noexcept {
  std::unique_ptr<State> state(std::exchange(state_, nullptr));
  // This span's own entry: spans closed out of order leave the others open.
  auto& entries = state->stack->entries_;
  // Searched from the back because the span's own entry is usually the last one.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->owner == this) {
      // std::next(it).base() is the forward iterator of the same element it points at.
      entries.erase(std::next(it).base());
      break;
    }
  }
  if (!enabled()) return;
  // The exit goes to whichever sink is installed now, which may not be the one that saw the enter.
  if (auto sink = detail::current_sink()) sink->on_span_exit(state->record);
}

void CapturingSink::on_event(const Record& record) {
  std::lock_guard<std::mutex> hold(mutex_);
  records_.push_back(record);
}

void CapturingSink::on_span_enter(const SpanRecord& span) {
  std::lock_guard<std::mutex> hold(mutex_);
  spans_.push_back(span);
}

void CapturingSink::on_span_record(const SpanRecord& span, const Field&) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& s : spans_) {
    // Spans are matched by id and their whole field list is copied; CapturingSink does not
    // override on_span_exit, so closed spans stay in spans_.
    if (s.id == span.id) s.fields = span.fields;
  }
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return records_;
}

std::vector<SpanRecord> CapturingSink::spans() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return spans_;
}

std::vector<Record> CapturingSink::find(Level level, std::string_view message) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Record> found;
  for (const auto& r : records_) {
    if (r.level == level && r.message == message) found.push_back(r);
  }
  return found;
}

}  // namespace varn::log
