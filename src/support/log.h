// Structured diagnostics: events and spans with a level, a target (such as
// "varnrun_core::engine"), a message and named fields. Records go to one
// process-wide sink, installed with the most detailed level it wants; a
// record or span above that level (or with no sink) is discarded after a
// single relaxed atomic load, so the VARN_LOG and VARN_SPAN macros cost
// nothing on hot paths: no field is built, nothing is allocated. (The Python
// module installs a sink for warnings and errors only.)
//
// Spans follow the flow of control they were opened in, not the thread. A
// Span object opens a span on the current SpanStack and closes that same span
// when destroyed, whatever else was opened or closed meanwhile. The current
// stack is the running task's own while a run time runs one of its steps (the
// task context holds it, so a task resumed on another worker of the shared run
// time carries its chain along), and the thread's own stack outside any run
// time. A task starts with the names of the spans open where it was spawned
// (or handed to block_on) as its enclosing spans. Events record the names of
// the spans open on the current stack at that moment.
//
// Thread safety: all functions may be called from any thread; a sink must
// accept records from several threads at once. The installed sink and its
// slot are never destroyed, so a thread may log while exit() runs the
// static destructors. A Span object is used (opened,
// recorded, closed) by its own flow of control only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace varn::log {

enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level) noexcept;

struct Field {
  std::string name;
  Json value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // spans open on the current stack, outermost first

  // The value of the named field, or nullptr.
  const Json* field(std::string_view name) const;
};

struct SpanRecord {
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;       // given at the start, then those recorded later
  std::uint64_t id = 0;            // unique in the process; pairs enter, record and exit
  std::vector<std::string> spans;  // enclosing spans when it opened, outermost first
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Record& record) = 0;
  virtual void on_span_enter(const SpanRecord&) {}
  // A field recorded on an open span (`span` already holds it).
  virtual void on_span_record(const SpanRecord& span, const Field& field) {
    (void)span;
    (void)field;
  }
  virtual void on_span_exit(const SpanRecord&) {}
};

// Installs `sink` (nullptr removes it), wanting records and spans up to
// `max_level` in detail, and returns the one it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink, Level max_level = Level::trace);

class Span;
class SpanStack;

namespace detail {
extern std::atomic<bool> g_enabled;
extern std::atomic<int> g_max_level;  // -1 without a sink
std::shared_ptr<Sink> current_sink();
// The stack installed by a SpanStackScope on this thread, or nullptr (the
// thread's own stack is current).
inline thread_local SpanStack* t_span_stack = nullptr;
}  // namespace detail

// A sink is installed (it may still want no record at some levels).
inline bool enabled() noexcept { return detail::g_enabled.load(std::memory_order_relaxed); }
// The installed sink wants records at `level`.
inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// The open spans of one flow of control (a task of a run time, or a thread
// outside one), outermost first. Used by one flow of control at a time.
class SpanStack {
 public:
  SpanStack() = default;
  SpanStack(const SpanStack&) = delete;
  SpanStack& operator=(const SpanStack&) = delete;

  // Adds the names of the spans open in `parent` now as enclosing spans of
  // this stack (they stay owned, and are closed, by `parent`'s flow).
  void inherit(const SpanStack& parent);
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<std::string> names() const;

 private:
  friend class Span;
  struct Entry {
    const Span* owner;  // nullptr: inherited from the parent flow
    std::string name;
  };
  std::vector<Entry> entries_;
};

// The stack that spans opened and events emitted by the calling code go to.
SpanStack& current_span_stack() noexcept;

// Makes `stack` the calling thread's current span stack until it ends; the
// run times hold one around every step of a task, with the task's stack.
class SpanStackScope {
 public:
  explicit SpanStackScope(SpanStack* stack) noexcept : outer_(detail::t_span_stack) {
    detail::t_span_stack = stack;
  }
  ~SpanStackScope() { detail::t_span_stack = outer_; }
  SpanStackScope(const SpanStackScope&) = delete;
  SpanStackScope& operator=(const SpanStackScope&) = delete;

 private:
  SpanStack* outer_;
};

// An open span on the current span stack, closed by the destructor. Inert
// (nothing built, nothing recorded) when no sink was installed at its start.
// The fields argument is built by the caller even then: on hot paths use
// VARN_SPAN, or open the span without fields and record() them. The span
// removes itself from the stack it opened on, so it must go while that stack
// lives: a local of the task's coroutine frames or of the thread.
//
//   VARN_SPAN(span, log::Level::info, "varnrun_core::engine", "varn.call", {"target", key});
//   ...
//   span.record("attempts", attempts);  // the value is converted only when the span is open
class Span {
 public:
  Span() noexcept = default;  // an inert span
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {}) {
    if (enabled(level)) open(level, target, name, std::move(fields));
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() {
    if (state_ != nullptr) close();
  }

  // Sets field `field` of the open span to `value` (replacing an earlier
  // value of that name) and tells the sink; does nothing, and converts
  // nothing, on an inert span.
  template <typename V>
  void record(std::string_view field, V&& value) {
    if (state_ != nullptr) record_field(field, Json(std::forward<V>(value)));
  }

  // False for an inert span.
  bool is_open() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  void open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);
  void record_field(std::string_view field, Json value);
  void close() noexcept;

  State* state_ = nullptr;
};

// Collects every record; for tests. Install with ScopedSink.
class CapturingSink : public Sink {
 public:
  void on_event(const Record& record) override;
  void on_span_enter(const SpanRecord& span) override;
  void on_span_record(const SpanRecord& span, const Field& field) override;
  std::vector<Record> records() const;
  // The spans opened so far, in order, with the fields recorded on them.
  std::vector<SpanRecord> spans() const;
  // Records at `level` whose message equals `message`.
  std::vector<Record> find(Level level, std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<SpanRecord> spans_;
};

// Installs a sink for its lifetime and restores the previous one after.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink)
      : previous_level_(detail::g_max_level.load()), previous_(set_sink(std::move(sink))) {}
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
  ~ScopedSink() {
    set_sink(std::move(previous_), previous_level_ < 0 ? Level::trace : static_cast<Level>(previous_level_));
  }

 private:
  int previous_level_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace varn::log

// VARN_LOG(level, target, message, {"name", value}...): fields are built only
// when a sink is installed.
#define VARN_LOG(level, target, message, ...)                                      \
  do {                                                                             \
    if (::varn::log::enabled(level)) {                                             \
      ::varn::log::emit((level), (target), (message), {__VA_ARGS__});              \
    }                                                                              \
  } while (0)
#define VARN_WARN(target, message, ...) VARN_LOG(::varn::log::Level::warn, target, message, __VA_ARGS__)
#define VARN_INFO(target, message, ...) VARN_LOG(::varn::log::Level::info, target, message, __VA_ARGS__)
#define VARN_DEBUG(target, message, ...) VARN_LOG(::varn::log::Level::debug, target, message, __VA_ARGS__)

// VARN_SPAN(var, level, target, name, {"name", value}...): opens the span
// `var` for the rest of the scope; fields are built only when a sink is
// installed.
#define VARN_SPAN(var, level, target, name, ...)                                   \
  ::varn::log::Span var = ::varn::log::enabled(level)                              \
                              ? ::varn::log::Span((level), (target), (name), {__VA_ARGS__}) \
                              : ::varn::log::Span()
