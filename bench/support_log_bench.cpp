// What a span and an event cost on a hot path when no sink is installed (the
// module installs none): beside the floor, one relaxed load of a flag per
// iteration, which is what the facade promises to cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "support/log.h"

namespace varn {
namespace {

constexpr const char* kTarget = "varnrun_core::engine";

// The floor: the one relaxed load every disabled span or event makes.
void BM_Floor_RelaxedFlagLoad(benchmark::State& state) {
  std::atomic<bool> flag{false};
  long n = 0;
  for (auto _ : state) {
    if (flag.load(std::memory_order_relaxed)) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Floor_RelaxedFlagLoad);

// The engine's call span shape: fields at the start, one recorded later, one
// event inside.
void run_call_spans(benchmark::State& state) {
  const std::string target = "api.example.com";
  for (auto _ : state) {
    VARN_SPAN(span, log::Level::info, kTarget, "varn.call", {"target", target}, {"attempt", 1});
    span.record("outcome", target);
    VARN_DEBUG(kTarget, "attempt started", {"target", target});
    benchmark::DoNotOptimize(&span);
  }
}

void BM_CallSpanNoSink(benchmark::State& state) { run_call_spans(state); }
BENCHMARK(BM_CallSpanNoSink);

// A plain Span without fields, and the same with a sink, for scale.
void BM_SpanNoSink(benchmark::State& state) {
  for (auto _ : state) {
    log::Span span(log::Level::info, kTarget, "varn.call");
    benchmark::DoNotOptimize(&span);
  }
}
BENCHMARK(BM_SpanNoSink);

class NullSink final : public log::Sink {
 public:
  void on_event(const log::Record&) override {}
};

void BM_CallSpanWithSink(benchmark::State& state) {
  log::ScopedSink installed(std::make_shared<NullSink>());
  run_call_spans(state);
}
BENCHMARK(BM_CallSpanWithSink);

}  // namespace
}  // namespace varn
