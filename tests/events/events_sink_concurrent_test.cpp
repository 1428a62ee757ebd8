// The sink and its writer thread: the feed file's contents, sequence numbers
// under many emitting threads, flushing (also with a stuck or gone writer),
// write errors, and shutdown. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/events/event_feed.h"
#include "engine/events/event_writer.h"
#include "support/json.h"
#include "events_feed_support.h"
#include "test_support.h"

namespace varn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::is_stem_form;
using testing::TempDir;

// Binary mode returns the bytes unchanged, each "\n" included, for exact comparison with
// event_line output.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on "\n" without keeping it: a final newline adds no empty line, text after the last
// newline still counts as a line, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // unterminated tail
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The one feed file in `dir`.
fs::path only_file(const fs::path& dir) {
  // Records a failure instead of stopping when there is not exactly one file, and returns an empty
  // path when there is none.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files[0];
}

// How many threads of this process are named `name`. With `expected`, reads
// until there are that many or a generous deadline passes: a joined thread
// can still be listed in /proc/self/task for a moment (the kernel wakes the
// joiner before it removes the ending task).
int threads_named(const std::string& name, std::optional<int> expected = std::nullopt) {
  // Each entry of /proc/self/task is a thread of this process, and its comm file holds the
  // thread's name on one line.
  const auto count_now = [&name] {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm == name) ++count;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int count = count_now();
  // Without expected the loop never runs and the first count is returned; with it the count is
  // read again every 5 ms for up to 30 seconds, and the last count is returned whether or not it
  // matched.
  while (expected && count != *expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = count_now();
  }
  return count;
}

EventFeedSources fixed_sources(std::uint64_t name_ms, std::uint64_t start_ms, std::uint16_t random) {
  auto reads = std::make_shared<int>(0);
  // The counter is shared by every copy of the clock lambda: the first reading, used for the file
  // name, returns name_ms and each later one start_ms; the random source always gives the same
  // value.
  return EventFeedSources{[=] { return (*reads)++ == 0 ? name_ms : start_ms; }, [=] { return random; }};
}

TEST(EventSinkFeed, FileStartsWithRunStartAndEndsWithTheLastEventAfterTheSinkGoes) {
  TempDir root;
  fs::create_directory(root / ".varn");
  // Counted before opening, so the checks compare against whatever writer threads already exist.
  const int writers_before = threads_named("varn-events");

  auto sink = open_event_sink(root.path(), std::nullopt, fixed_sources(0x18c2f3a4b5c, 0x18c2f3a4b60, 0x0a1f));
  ASSERT_NE(sink, nullptr);
  // The run id is the file stem: name_ms as 11 hex digits and the random value padded to 4.
  EXPECT_EQ(sink->run_id(), "18c2f3a4b5c-0a1f");
  EXPECT_EQ(threads_named("varn-events", writers_before + 1), writers_before + 1);
  const fs::path file = root.path() / ".varn" / "events" / "18c2f3a4b5c-0a1f.ndjson";
  ASSERT_TRUE(fs::is_regular_file(file));

  // The run_start line took seq 0, so the first emit returns 1 and each later emit the next
  // number.
  EXPECT_EQ(sink->emit(3, event::CallStart{"t-000001", "api", "GET /items"}), 1u);
  const std::uint64_t third = sink->emit(4, event::AttemptStart{"t-000001", "api", 1});
  EXPECT_EQ(third, 2u);
  // A trace ref built from an emitted seq names that line as run id, "#", seq.
  EXPECT_EQ(to_string(sink->trace_ref(third)), "18c2f3a4b5c-0a1f#2");
  EXPECT_EQ(sink->emit(9, event::CallEnd{"t-000001", "api", "ok", std::nullopt, 1}), 3u);
  sink.reset();  // shutdown is queued behind the events and the writer is joined

  EXPECT_EQ(threads_named("varn-events", writers_before), writers_before);
  const std::string pid = std::to_string(::getpid());
  // run_start has ms 0 and a wall_ms of start_ms, 0x18c2f3a4b60, in decimal; the pid is this
  // process's, so it is spliced in, and each later line carries the ms passed to its emit.
  EXPECT_EQ(read_file(file),
            R"({"v":1,"seq":0,"ms":0,"event":"run_start","run":"18c2f3a4b5c-0a1f","wall_ms":1701599398752,"pid":)" + pid + "}\n"
            R"({"v":1,"seq":1,"ms":3,"event":"call_start","call":"t-000001","target":"api","op":"GET /items"})" "\n"
            R"({"v":1,"seq":2,"ms":4,"event":"attempt_start","call":"t-000001","target":"api","attempt":1})" "\n"
            R"({"v":1,"seq":3,"ms":9,"event":"call_end","call":"t-000001","target":"api","result":"ok","attempts":1})" "\n");
}

TEST(EventSinkFeed, RealClockNamesTheFileAndTheVariableCreatesTheDirectory) {
  TempDir root;  // no .varn: the variable alone switches the feed on
  // The real sources are read between before and after, so the name's hex milliseconds must fall
  // inside that span.
  const std::uint64_t before = wall_clock_ms();
  auto sink = open_event_sink(root.path(), std::string("yes"));
  ASSERT_NE(sink, nullptr);
  // flush returns once the writer has written what was queued, so the run_start line is in the
  // file below.
  sink->flush();
  const std::uint64_t after = wall_clock_ms();

  const fs::path file = only_file(root.path() / ".varn" / "events");
  EXPECT_EQ(file.extension(), ".ndjson");
  EXPECT_EQ(file.stem().string(), sink->run_id());
  const std::string stem = sink->run_id();
  ASSERT_TRUE(is_stem_form(stem)) << stem;
  // The part before "-" read as hex gives back the clock reading the name was made from.
  const std::uint64_t name_ms = std::stoull(stem.substr(0, stem.find('-')), nullptr, 16);
  EXPECT_GE(name_ms, before);
  EXPECT_LE(name_ms, after);

  const auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  const Json first = Json::parse(lines[0]);
  EXPECT_EQ(first["seq"], 0);
  EXPECT_EQ(first["ms"], 0);
  EXPECT_EQ(first["event"], "run_start");
  EXPECT_EQ(first["run"], stem);
  EXPECT_EQ(first["pid"], ::getpid());
  // wall_ms is read after the name's reading, so it lies between that reading and after.
  EXPECT_GE(first["wall_ms"].get<std::uint64_t>(), name_ms);
  EXPECT_LE(first["wall_ms"].get<std::uint64_t>(), after);
}

TEST(EventSinkFeed, ManyEmittingThreadsGetGaplessSeqsInFileOrder) {
  TempDir root;
  auto sink = open_event_sink(root.path(), std::string("1"));
  ASSERT_NE(sink, nullptr);

  // 8 threads of 2000 emits plus the run_start line make 16001 lines.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> given(kThreads);
  // go holds every thread back until all are created, so the emits really overlap.
  std::atomic<bool> go{false};
  std::atomic<bool> emitting{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < kPerThread; ++k) {
        given[t].push_back(sink->emit(static_cast<std::uint64_t>(k),
                                      event::Backoff{"t" + std::to_string(t) + "-" + std::to_string(k), "api",
                                                     static_cast<std::uint32_t>(t), static_cast<std::uint64_t>(k)}));
      }
    });
  }
  // Flushes race with the emitters; each must come back without losing lines.
  std::thread flusher([&] {
    while (!go.load()) std::this_thread::yield();
    while (emitting.load()) sink->flush();
  });
  go = true;
  for (auto& t : threads) t.join();
  // Cleared only after every emitter is joined, so the flusher keeps racing the emits for their
  // whole duration.
  emitting = false;
  flusher.join();
  const fs::path file = only_file(root.path() / ".varn" / "events");
  // Resetting shuts the sink down and joins the writer, so every queued line is in the file before
  // it is read.
  sink.reset();

  const auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 1u + kThreads * kPerThread);
  std::vector<std::string> call_at(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Json line = Json::parse(lines[i]);
    // Line i carrying seq i shows seqs are gapless, unique and written in seq order although
    // threads took them concurrently.
    ASSERT_EQ(line["seq"].get<std::uint64_t>(), i) << "line " << i;
    if (i > 0) {
      // Maps each seq to its line's call text; seq 0 is run_start and has none.
      call_at[i] = line["call"].get<std::string>();
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) {
      const std::uint64_t seq = given[t][k];
      if (k > 0) {
        // Within one thread seqs grow in emit order, and the line at each seq holds the call that
        // thread emitted with it, so no line was lost or attached to another seq.
        ASSERT_GT(seq, given[t][k - 1]);
      }
      ASSERT_LT(seq, lines.size());
      ASSERT_EQ(call_at[seq], "t" + std::to_string(t) + "-" + std::to_string(k));
    }
  }
}

TEST(EventSinkFeed, FlushPutsEverythingEmittedInTheFileIncludingLinesLargerThanTheBuffer) {
  TempDir root;
  auto sink = open_event_sink(root.path(), std::string("on"));
  ASSERT_NE(sink, nullptr);
  const fs::path file = only_file(root.path() / ".varn" / "events");

  std::vector<std::string> expected;
  const std::string big_op(20000, 'x');  // written past the 8192-byte buffer
  for (std::uint64_t i = 1; i <= 300; ++i) {
    // The record's seq i equals the seq the sink hands out, since run_start took 0, so
    // event_line(record) gives the exact bytes the writer must put in the file.
    EventRecord record{1, i, i * 10,
                       event::CallStart{"t-" + std::to_string(i), "api", i == 150 ? big_op : "op"}};
    EXPECT_EQ(sink->emit(record.ms, record.event), i);
    expected.push_back(event_line(record));
  }
  // No reset here: after flush alone everything emitted is already in the file.
  sink->flush();
  const std::string text = read_file(file);
  std::string tail;
  for (const auto& line : expected) tail += line;
  ASSERT_GT(text.size(), tail.size());
  // The file ends with the 300 expected lines in order; what comes before them is the run_start
  // line, which the count of 301 confirms.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(lines_of(text).size(), 301u);
}

TEST(EventSinkFeed, AQuietFeedReachesTheFileWithoutAnyFlush) {
  TempDir root;
  auto sink = open_event_sink(root.path(), std::string("1"));
  ASSERT_NE(sink, nullptr);
  const fs::path file = only_file(root.path() / ".varn" / "events");
  sink->emit(1, event::BreakerReject{"t-000009", "db"});
  const std::string last = R"({"v":1,"seq":1,"ms":1,"event":"breaker_reject","call":"t-000009","target":"db"})" "\n";
  // The writer puts lines in the file without being asked; the loop reads the file every 2 ms for
  // up to 5 seconds until the last line shows up.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string text;
  while (Clock::now() < deadline) {
    text = read_file(file);
    if (text.ends_with(last)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(text.ends_with(last)) << text;
}

TEST(EventSinkFeed, AfterShutdownEmitsAreDroppedAndFlushReturnsAtOnce) {
  TempDir root;
  auto sink = open_event_sink(root.path(), std::string("1"));
  ASSERT_NE(sink, nullptr);
  const fs::path file = only_file(root.path() / ".varn" / "events");
  sink->emit(1, event::BreakerClose{"t-1", "db"});
  // shutdown returns after the queued lines are written: run_start and the one event make 2 lines.
  sink->shutdown();
  const std::string written = read_file(file);
  EXPECT_EQ(lines_of(written).size(), 2u);

  // An emit after shutdown still takes the next seq but its line never reaches the file, as the
  // comparison after reset shows.
  EXPECT_EQ(sink->emit(2, event::BreakerClose{"t-2", "db"}), 2u);  // the seq is still used
  const auto start = Clock::now();
  sink->flush();
  // No writer is left to answer, so flush must come back without waiting.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  sink.reset();
  EXPECT_EQ(read_file(file), written);
}

TEST(EventSinkFlush, ReturnsAtOnceWhenTheWriterIsGone) {
  // The sink is built by hand with an empty thread, so no run_start line is emitted and seqs start
  // at 0.
  auto [sender, receiver] = make_event_channel();
  std::thread writer([rx = std::move(receiver)]() mutable {
    // A writer that ends before reading anything releases its end.
    EventReceiver gone = std::move(rx);
  });
  writer.join();
  EventSink sink("gone", std::move(sender), std::thread());
  EXPECT_EQ(sink.emit(0, event::BreakerReject{"t", "x"}), 0u);
  EXPECT_EQ(sink.emit(0, event::BreakerReject{"t", "x"}), 1u);
  const auto start = Clock::now();
  sink.flush();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // not the five seconds of a stuck writer
}

TEST(EventSinkFlush, GivesUpAfterFiveSecondsWhileTheWriterIsStuckAndEmitsNeverWait) {
  int ends[2];
  // A pipe gives a write end whose writes block once its buffer is full and nothing reads.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  // Nobody reads the pipe yet: once its buffer is full the writer blocks in write().
  auto writer = spawn_event_writer(BufferedFileWriter(UniqueFd(ends[1])));
  ASSERT_TRUE(writer.has_value());
  auto sink = std::make_unique<EventSink>("stuck", std::move(writer->sender), std::move(writer->thread));

  const std::string big(16384, 'y');
  // 16 lines of 16384 bytes each make 262144 bytes.
  for (std::uint64_t i = 0; i < 16; ++i) {  // 256 KiB: well past a pipe's buffer
    sink->emit(i, event::CallStart{"t", "api", big});
  }
  // The writer is now blocked; emitting still costs no disk wait.
  const auto emit_start = Clock::now();
  // These 1000 emits only queue their lines; none of them waits for the blocked writer.
  for (std::uint64_t i = 16; i < 1016; ++i) sink->emit(i, event::AttemptStart{"t", "api", 1});
  EXPECT_LT(Clock::now() - emit_start, std::chrono::seconds(4));

  const auto flush_start = Clock::now();
  sink->flush();
  const auto waited = Clock::now() - flush_start;
  // flush waits about five seconds and then gives up; the bounds leave slack for timing on either
  // side.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(9));

  // Unstick it: everything emitted still arrives, the last line last.
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    for (;;) {
      // read returns 0 only once no write end of the pipe is open, so the loop keeps draining
      // until the writer side lets go of it.
      const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
  });
  // Resetting shuts the sink down and joins the writer while the reader drains the pipe, so the
  // blocked writes can finish.
  sink.reset();
  reader.join();
  const auto lines = lines_of(received);
  // 16 large lines plus 1000 small ones, with no run_start since the sink was made by hand.
  ASSERT_EQ(lines.size(), 1016u);
  // The last bytes are the 1016th emit's line, seq 1015 with ms 1015, so lines reached the pipe in
  // emit order.
  EXPECT_EQ(received.substr(received.size() - lines.back().size() - 1),
            event_line({1, 1015, 1015, event::AttemptStart{"t", "api", 1}}));
}

TEST(EventSinkWriter, WriteErrorsAreSwallowedAndTheWriterGoesOn) {
  // Every write to /dev/full fails; the test is skipped when the device cannot be opened.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  auto writer = spawn_event_writer(BufferedFileWriter(UniqueFd(fd)));
  ASSERT_TRUE(writer.has_value());
  EventSink sink("full", std::move(writer->sender), std::move(writer->thread));
  // Each round fills the buffer with failing writes and then adds a line larger than the buffer;
  // the writer must answer a flush in each of the three rounds.
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t i = 0; i < 500; ++i) sink.emit(i, event::Throttle{"t", "api", i});
    sink.emit(0, event::CallStart{"t", "api", std::string(9000, 'z')});  // direct write fails too
    // The flush is answered, so the writer survived every failed write.
    const auto start = Clock::now();
    sink.flush();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // a writer gone would cost five
  }
}

}  // namespace
}  // namespace varn
