// The SQLite journal under concurrent use: threads sharing one journal,
// several connections of one process, and several processes writing steps
// and leases to one file, including processes that open a new file at the
// same moment. Nothing may be lost and no operation may fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <functional>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "journal/sqlite_journal.h"
#include "journal/sqlite_write_turns.h"
#include "journal_sqlite_support.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::new_flow;
using testing::ok_step;
using testing::RawDb;
using testing::running_step;
using testing::TempDir;

constexpr int kSteps = 60;

JournalBytes payload_of(int writer, int seq) {
  return JournalBytes{static_cast<uint8_t>(writer), static_cast<uint8_t>(seq), 0xc0};
}

// One writer's work, as the flow layer does it: begin, lease, then per step a
// running record, the lease renewal and the terminal record (both under the
// lease), plus a cache entry. Returns the first failure's text, or "" when everything succeeded.
std::string write_flow(Journal& journal, const std::string& flow_id, int writer) {
  auto begun = journal.begin_flow(new_flow(flow_id));
  if (!begun) return begun.error().message();
  const std::string holder = "pid-" + std::to_string(writer);
  auto taken = journal.take_lease(flow_id, holder, Ttl::from_ms(60'000), std::nullopt);
  if (!taken) return taken.error().message();
  if (!*taken) return "lease of own flow refused";
  const LeaseFence fence{holder, **taken};
  auto write = [&](int seq, const StepRecord& step) -> std::string {
    auto r = journal.record_step_fenced(flow_id, static_cast<uint64_t>(seq), "k", step, fence, false);
    if (!r) return r.error().message();
    return *r == FencedWrite::written ? "" : "step write refused";
  };
  for (int seq = 0; seq < kSteps; ++seq) {
    if (auto failed = write(seq, running_step(seq)); !failed.empty()) return failed;
    auto lease = journal.renew_lease(flow_id, fence, Ttl::from_ms(60'000));
    if (!lease) return lease.error().message();
    if (!*lease) return "lease of own flow refused";
    if (auto failed = write(seq, ok_step(seq, payload_of(writer, seq))); !failed.empty()) return failed;
    if (auto r = journal.cache_put(flow_id, payload_of(writer, seq), Ttl::from_ms(60'000)); !r) {
      return r.error().message();
    }
  }
  auto cached = journal.cache_get(flow_id);
  if (!cached) return cached.error().message();
  if (*cached != payload_of(writer, kSteps - 1)) return "cache entry lost";
  return "";
}

// Every step of every writer is there, in its terminal form.
void expect_complete(Journal& journal, const std::string& prefix, int writers) {
  for (int w = 0; w < writers; ++w) {
    const std::string flow_id = prefix + std::to_string(w);
    auto steps = journal.steps_for_flow(flow_id);
    ASSERT_TRUE(steps.has_value()) << steps.error().message();
    ASSERT_EQ(steps->size(), static_cast<std::size_t>(kSteps)) << flow_id;
    for (int seq = 0; seq < kSteps; ++seq) {
      EXPECT_EQ((*steps)[static_cast<std::size_t>(seq)].step, ok_step(seq, payload_of(w, seq))) << flow_id;
    }
    auto flow = journal.get_flow(flow_id);
    ASSERT_TRUE(flow.has_value() && flow->has_value());
    EXPECT_EQ((*flow)->lease_holder, "pid-" + std::to_string(w));
  }
}

// Processes first: fork() is only sound while this process runs one thread.
TEST(SqliteJournalProcesses, WritersInSeveralProcessesShareOneNewFile) {
  constexpr int kProcesses = 5;
  constexpr int kRounds = 3;
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    const auto path = dir / ("journal-" + std::to_string(round) + ".db");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Child: wait until every sibling exists, then open the new file at
        // the same moment as the others and write. Exit codes: 0 done,
        // 10 done and won the shared lease, 1 a failure (text on stderr).
        close(go[1]);
        char byte;
        while (read(go[0], &byte, 1) > 0) {
        }
        int code = 0;
        {
          auto opened = SqliteJournal::open(path);
          if (!opened) {
            std::fprintf(stderr, "child %d open: %s\n", p, opened.error().message().c_str());
            _exit(1);
          }
          Journal& journal = **opened;
          const std::string failure = write_flow(journal, "proc-" + std::to_string(p), p);
          if (!failure.empty()) {
            std::fprintf(stderr, "child %d: %s\n", p, failure.c_str());
            _exit(1);
          }
          if (!journal.begin_flow(new_flow("shared"))) _exit(1);
          auto lease = journal.take_lease("shared", "pid-" + std::to_string(p), Ttl::from_ms(600'000), std::nullopt);
          if (!lease) {
            std::fprintf(stderr, "child %d lease: %s\n", p, lease.error().message().c_str());
            _exit(1);
          }
          if (*lease) code = 10;
        }
        _exit(code);
      }
      children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // releases every child at once

    int winners = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10) << "child exit " << WEXITSTATUS(status);
      if (WEXITSTATUS(status) == 10) ++winners;
    }
    EXPECT_EQ(winners, 1);

    RawDb raw(path);
    EXPECT_EQ(raw.count("SELECT count(*) FROM varn_meta"), 1);
    EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"), 8);
    EXPECT_EQ(raw.count("SELECT count(*) FROM steps"), kProcesses * kSteps);
    auto journal = testing::open_journal_or_fail(path);
    ASSERT_NE(journal, nullptr);
    expect_complete(*journal, "proc-", kProcesses);
  }
}

TEST(SqliteJournalThreads, ThreadsSharingOneJournalLoseNothing) {
  constexpr int kThreads = 8;
  TempDir dir;
  auto journal = testing::open_journal_or_fail(dir / "journal.db");
  ASSERT_NE(journal, nullptr);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      failures[static_cast<std::size_t>(t)] = write_flow(*journal, "thread-" + std::to_string(t), t);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  expect_complete(*journal, "thread-", kThreads);
}

TEST(SqliteJournalThreads, SeveralConnectionsOfOneProcessWriteAtOnce) {
  constexpr int kJournals = 3;
  constexpr int kThreadsEach = 2;
  TempDir dir;
  const auto path = dir / "journal.db";
  std::vector<std::shared_ptr<Journal>> journals;
  for (int j = 0; j < kJournals; ++j) {
    journals.push_back(testing::open_journal_or_fail(path));
    ASSERT_NE(journals.back(), nullptr);
  }
  std::vector<std::string> failures(kJournals * kThreadsEach);
  std::vector<std::thread> threads;
  for (int w = 0; w < kJournals * kThreadsEach; ++w) {
    threads.emplace_back([&, w] {
      failures[static_cast<std::size_t>(w)] = write_flow(*journals[static_cast<std::size_t>(w % kJournals)],
                                                         "conn-" + std::to_string(w), w);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  expect_complete(*journals[0], "conn-", kJournals * kThreadsEach);
}

// Waits (bounded) until `ready` says yes; false when it never did.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A connection of another process that writes while the file is locked: it
// meets SQLite's busy wait (its busy handler counts the calls and says when
// the first came), then writes once the lock is free.
class ForeignWriter {
 public:
  explicit ForeignWriter(const std::filesystem::path& path) : db_(path) {
    sqlite3_busy_handler(db_.get(), &ForeignWriter::on_busy, this);
  }

  void write(const std::string& sql) { db_.exec(sql); }

  // Waits until the busy handler has been called.
  void wait_until_busy() {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [&] { return busy_calls_ > 0; });
  }

  int busy_calls() {
    std::lock_guard lock(mutex_);
    return busy_calls_;
  }

 private:
  static int on_busy(void* self, int) {
    auto& writer = *static_cast<ForeignWriter*>(self);
    {
      std::lock_guard lock(writer.mutex_);
      ++writer.busy_calls_;
    }
    writer.signal_.notify_all();
    sqlite3_sleep(1);
    return 1;  // try again, for as long as the lock is held
  }

  RawDb db_;
  std::mutex mutex_;
  std::condition_variable signal_;
  int busy_calls_ = 0;
};

// While another process holds the file's write lock, the journals of this
// process line up for it: the first in SQLite's busy handler, the rest in line
// behind it (more than one turn's batch of them); once the lock is free they
// write in the order they came. A writer of a third process still meets the
// busy wait meanwhile, and writes too. (Foreign connections play the other
// processes; a trigger logs the order in which the steps were written.)
TEST(SqliteJournalThreads, WritersOfOneProcessQueueInOrderWhileOtherProcessesMeetTheBusyWait) {
  TempDir dir;
  const auto path = dir / "journal.db";
  constexpr int kWriters = SqliteWriteTurns::kBatch + 4;
  std::vector<std::shared_ptr<Journal>> journals;
  for (int i = 0; i < kWriters; ++i) {
    journals.push_back(testing::open_journal_or_fail(path));
    ASSERT_NE(journals.back(), nullptr);
  }
  ASSERT_TRUE(journals[0]->begin_flow(new_flow("f")).has_value());
  const auto generation = journals[0]->take_lease("f", "writers", Ttl::from_ms(600'000), std::nullopt);
  ASSERT_TRUE(generation.has_value() && generation->has_value());
  const LeaseFence fence{"writers", **generation};
  auto turns = SqliteWriteTurns::for_file(journals[0]->store_id());
  ASSERT_FALSE(turns->taken());

  RawDb other_process(path);
  other_process.exec(
      "CREATE TABLE write_order (n INTEGER PRIMARY KEY AUTOINCREMENT, step_key TEXT NOT NULL); "
      "CREATE TRIGGER log_write AFTER INSERT ON steps BEGIN "
      "INSERT INTO write_order (step_key) VALUES (NEW.step_key); END");
  other_process.exec("BEGIN IMMEDIATE; INSERT INTO varn_meta (key, value) VALUES ('held', 'x')");
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const auto seq = static_cast<uint64_t>(i + 1);
      auto written = testing::put_step(*journals[static_cast<std::size_t>(i)], "f", seq, "w" + std::to_string(i),
                                       ok_step(1, JournalBytes{1}), fence);
      if (!written) failures[static_cast<std::size_t>(i)] = written.error().message();
    });
    // The next writer comes only once this one is in line (or has the turn).
    if (!eventually([&] { return turns->taken() && turns->waiting() == static_cast<std::size_t>(i); })) {
      ADD_FAILURE() << "writer " << i << " never queued for the file; " << turns->waiting() << " waiting";
      break;
    }
  }
  ForeignWriter third_process(path);
  std::thread foreign([&] { third_process.write("INSERT INTO varn_meta (key, value) VALUES ('third', 'y')"); });
  third_process.wait_until_busy();
  other_process.exec("COMMIT");
  foreign.join();
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(writers.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "writer " << i;
  std::vector<std::vector<std::string>> in_order;
  for (int i = 0; i < kWriters; ++i) in_order.push_back({"w" + std::to_string(i)});
  EXPECT_EQ(other_process.rows("SELECT step_key FROM write_order ORDER BY n"), in_order);
  EXPECT_GE(third_process.busy_calls(), 1);
  EXPECT_EQ(other_process.value("SELECT value FROM varn_meta WHERE key = 'third'"), "y");
  EXPECT_FALSE(turns->taken());
  EXPECT_EQ(turns->waiting(), 0u);
}

// The turn's own promises, seen from its writers: queued writes run one at a
// time in the order they came, up to a batch of them on the thread whose turn
// it is and the rest after a hand-on; each writer gets its own result, or the
// exception its write threw, on its own thread.
TEST(SqliteWriteTurns, QueuedWritesRunInOrderAndEachWriterGetsItsOwnOutcome) {
  SqliteWriteTurns turns;
  constexpr int kQueued = SqliteWriteTurns::kBatch + 3;
  constexpr int kThrows = 3;
  std::vector<int> ran;                  // written only by a write, one at a time
  std::vector<std::thread::id> ran_on;   // the thread each queued write ran on
  std::vector<std::thread::id> writer_ids(kQueued);
  std::vector<int> results(kQueued, -1);
  std::vector<std::string> errors(kQueued);
  std::atomic<bool> release_first{false};
  std::thread::id first_id;

  std::thread first([&] {
    first_id = std::this_thread::get_id();
    const int got = turns.run([&] {
      // Holds the turn until every other writer is in line.
      while (!release_first.load()) std::this_thread::yield();
      return 100;
    });
    EXPECT_EQ(got, 100);
  });
  bool lined_up = eventually([&] { return turns.taken(); });
  std::vector<std::thread> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.emplace_back([&, i] {
      const auto index = static_cast<std::size_t>(i);
      writer_ids[index] = std::this_thread::get_id();
      try {
        results[index] = turns.run([&, i] {
          ran.push_back(i);
          ran_on.push_back(std::this_thread::get_id());
          if (i == kThrows) throw std::runtime_error("write " + std::to_string(i) + " failed");
          return i * 10;
        });
      } catch (const std::runtime_error& error) {
        errors[index] = error.what();
      }
    });
    if (!lined_up || !eventually([&] { return turns.waiting() == static_cast<std::size_t>(i + 1); })) {
      lined_up = false;
      break;
    }
  }
  release_first = true;
  first.join();
  for (auto& writer : queued) writer.join();
  ASSERT_TRUE(lined_up) << "only " << queued.size() << " writers lined up";

  std::vector<int> expected_order(kQueued);
  for (int i = 0; i < kQueued; ++i) expected_order[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(ran, expected_order);
  for (int i = 0; i < kQueued; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (i == kThrows) {
      EXPECT_EQ(results[index], -1);
      EXPECT_EQ(errors[index], "write 3 failed");
    } else {
      EXPECT_EQ(results[index], i * 10) << "writer " << i;
      EXPECT_EQ(errors[index], "") << "writer " << i;
    }
    // A batch on the first writer's thread; the next in line then has the
    // turn and runs its own write and the rest.
    const auto runner = i < SqliteWriteTurns::kBatch ? first_id : writer_ids[SqliteWriteTurns::kBatch];
    EXPECT_EQ(ran_on[index], runner) << "write " << i;
  }
  EXPECT_FALSE(turns.taken());
  EXPECT_EQ(turns.waiting(), 0u);
}

// Holders racing for one lease through different connections: exactly one
// ever gets it, and it is the holder of record.
TEST(SqliteJournalThreads, OneHolderWinsARacedLease) {
  constexpr int kHolders = 6;
  constexpr int kTries = 40;
  TempDir dir;
  const auto path = dir / "journal.db";
  std::vector<std::shared_ptr<Journal>> journals;
  for (int j = 0; j < 2; ++j) {
    journals.push_back(testing::open_journal_or_fail(path));
    ASSERT_NE(journals.back(), nullptr);
  }
  ASSERT_TRUE(journals[0]->begin_flow(new_flow("contested")).has_value());
  std::vector<int> wins(kHolders, 0);
  std::atomic<int> errors{0};
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int h = 0; h < kHolders; ++h) {
    threads.emplace_back([&, h] {
      while (!start.load()) std::this_thread::yield();
      Journal& journal = *journals[static_cast<std::size_t>(h % 2)];
      for (int i = 0; i < kTries; ++i) {
        auto lease = journal.take_lease("contested", "pid-" + std::to_string(h), Ttl::from_ms(600'000), std::nullopt);
        if (!lease) {
          ++errors;
        } else if (*lease) {
          ++wins[static_cast<std::size_t>(h)];
        }
      }
    });
  }
  start = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  int winners = 0;
  for (int h = 0; h < kHolders; ++h) {
    if (wins[static_cast<std::size_t>(h)] == 0) continue;
    ++winners;
    auto flow = journals[0]->get_flow("contested");
    ASSERT_TRUE(flow.has_value() && flow->has_value());
    EXPECT_EQ((*flow)->lease_holder, "pid-" + std::to_string(h));
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace varn
