// Structured diagnostics: events and spans with a level, a target (such as
// "varnrun_core::engine"), a message and named fields. Records go to one
// process-wide sink; with none installed (the module installs none) every
// record is discarded after a single relaxed atomic load, so the VARN_LOG
// macros cost nothing on hot paths.
//
// Spans are per thread: a Span object opens a span on the current thread and
// closes it when destroyed; events record the names of the spans open on
// their thread at that moment. Thread safety: all functions may be called from
// any thread; a sink must accept records from several threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  std::vector<std::string> spans;  // enclosing spans on the thread, outermost first

  // The value of the named field, or nullptr.
  const Json* field(std::string_view name) const;
};

struct SpanRecord {
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Record& record) = 0;
  virtual void on_span_enter(const SpanRecord&) {}
  virtual void on_span_exit(const SpanRecord&) {}
};

// Installs `sink` (nullptr removes it) and returns the one it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

namespace detail {
extern std::atomic<bool> g_enabled;
std::shared_ptr<Sink> current_sink();
}  // namespace detail

inline bool enabled() noexcept { return detail::g_enabled.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// An open span on the current thread; inert when no sink was installed at its start.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

 private:
  std::unique_ptr<SpanRecord> record_;
};

// Collects every record; for tests. Install with ScopedSink.
class CapturingSink : public Sink {
 public:
  void on_event(const Record& record) override;
  void on_span_enter(const SpanRecord& span) override;
  std::vector<Record> records() const;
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
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
  ~ScopedSink() { set_sink(std::move(previous_)); }

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace varn::log

// VARN_LOG(level, target, message, {"name", value}...): fields are built only
// when a sink is installed.
#define VARN_LOG(level, target, message, ...)                                      \
  do {                                                                             \
    if (::varn::log::enabled()) {                                                  \
      ::varn::log::emit((level), (target), (message), {__VA_ARGS__});              \
    }                                                                              \
  } while (0)
#define VARN_WARN(target, message, ...) VARN_LOG(::varn::log::Level::warn, target, message, __VA_ARGS__)
#define VARN_INFO(target, message, ...) VARN_LOG(::varn::log::Level::info, target, message, __VA_ARGS__)
#define VARN_DEBUG(target, message, ...) VARN_LOG(::varn::log::Level::debug, target, message, __VA_ARGS__)
