// Costs of the live event feed: what EventSink::emit costs the calling thread
// (the engine emits on every call, attempt and backoff), and how many lines
// per second the writer thread sustains into a real file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/events/event_feed.h"
#include "engine/events/event_writer.h"

namespace varn {
namespace {

namespace fs = std::filesystem;

// A scratch directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() : path_(fs::temp_directory_path() / ("varn-events-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

EventRecord typical_record(std::uint64_t seq) {
  return EventRecord{1, seq, seq / 3, event::AttemptError{"t-000123", "api.example.com", 2, "http", 503}};
}

// Emit with the real writer running behind it. The queue is drained (flush,
// outside the timing) every 64 Ki events so memory stays bounded.
void BM_Emit(benchmark::State& state) {
  ScratchDir dir;
  auto sink = open_event_sink(dir.path(), std::string("1"));
  if (!sink) {
    state.SkipWithError("no sink");
    return;
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sink->emit(i, event::AttemptStart{"t-000123", "api.example.com", 1}));
    if ((++i & 0xFFFF) == 0) {
      state.PauseTiming();
      sink->flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Emit);

// The same with a text long enough to need a heap copy, as call_start's op does.
void BM_EmitCallStartWithLongOp(benchmark::State& state) {
  ScratchDir dir;
  auto sink = open_event_sink(dir.path(), std::string("1"));
  if (!sink) {
    state.SkipWithError("no sink");
    return;
  }
  const std::string op = "POST https://api.example.com/v1/chat/completions";
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sink->emit(i, event::CallStart{"t-000123", "api.example.com", op}));
    if ((++i & 0xFFFF) == 0) {
      state.PauseTiming();
      sink->flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitCallStartWithLongOp);

// Several threads emitting into one sink: the cost per emit under contention
// for the sink mutex. A fixed count bounds the queue's growth.
std::unique_ptr<ScratchDir> g_shared_dir;
std::unique_ptr<EventSink> g_shared_sink;

void BM_EmitContended(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared_dir = std::make_unique<ScratchDir>();
    g_shared_sink = open_event_sink(g_shared_dir->path(), std::string("1"));
  }
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_shared_sink->emit(i++, event::AttemptStart{"t-000123", "api.example.com", 1}));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_shared_sink.reset();
    g_shared_dir.reset();
  }
}
BENCHMARK(BM_EmitContended)->Threads(2)->Threads(4)->Threads(8)->Iterations(200000)->UseRealTime();

// Formatting one line, the writer's per-event work before the buffer.
void BM_FormatLine(benchmark::State& state) {
  const EventRecord record = typical_record(123456);
  std::string line;
  for (auto _ : state) {
    line.clear();
    append_event_line(line, record);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_FormatLine);

// The writer loop alone: a queue already holding `range(0)` events, written
// through the 8192-byte buffer into a real file until the shutdown message.
void BM_WriterLinesPerSecond(benchmark::State& state) {
  ScratchDir dir;
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = dir.path() / "writer.ndjson";
    fs::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    BufferedFileWriter out{UniqueFd(fd)};
    auto [sender, receiver] = make_event_channel();
    for (std::uint64_t seq = 0; seq < lines; ++seq) sender.send(typical_record(seq));
    sender.send(Shutdown{});
    state.ResumeTiming();

    event_writer_loop(receiver, out);

    state.PauseTiming();
    out.close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines));
}
BENCHMARK(BM_WriterLinesPerSecond)->Arg(200000)->Unit(benchmark::kMillisecond);

// End to end: one thread emits `range(0)` events into a sink whose writer
// thread runs concurrently, then flushes; the time is until every line is in
// the file.
void BM_FeedSustainedLinesPerSecond(benchmark::State& state) {
  ScratchDir dir;
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto sink = open_event_sink(dir.path(), std::string("1"));
    sink->flush();
    state.ResumeTiming();

    for (std::uint64_t seq = 1; seq <= lines; ++seq) {
      sink->emit(seq, event::AttemptError{"t-000123", "api.example.com", 2, "http", 503});
    }
    sink->flush();

    state.PauseTiming();
    sink.reset();
    fs::remove_all(dir.path() / ".varn");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines));
}
BENCHMARK(BM_FeedSustainedLinesPerSecond)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varn
