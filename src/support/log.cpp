#include "support/log.h"

namespace varn::log {
namespace detail {

std::atomic<bool> g_enabled{false};

namespace {
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}
}  // namespace

std::shared_ptr<Sink> current_sink() {
  std::lock_guard<std::mutex> hold(sink_mutex());
  return sink_slot();
}

}  // namespace detail

namespace {
thread_local std::vector<std::string> t_spans;
}  // namespace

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

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> hold(detail::sink_mutex());
  detail::g_enabled.store(sink != nullptr, std::memory_order_relaxed);
  return std::exchange(detail::sink_slot(), std::move(sink));
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto sink = detail::current_sink();
  if (!sink) return;
  Record record{level, std::string(target), std::string(message), std::move(fields), t_spans};
  sink->on_event(record);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled()) return;
  auto sink = detail::current_sink();
  if (!sink) return;
  record_ = std::make_unique<SpanRecord>(SpanRecord{level, std::string(target), std::string(name), std::move(fields)});
  t_spans.push_back(record_->name);
  sink->on_span_enter(*record_);
}

Span::~Span() {
  if (!record_) return;
  if (!t_spans.empty()) t_spans.pop_back();
  if (auto sink = detail::current_sink()) sink->on_span_exit(*record_);
}

void CapturingSink::on_event(const Record& record) {
  std::lock_guard<std::mutex> hold(mutex_);
  records_.push_back(record);
}

void CapturingSink::on_span_enter(const SpanRecord& span) {
  std::lock_guard<std::mutex> hold(mutex_);
  spans_.push_back(span);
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
