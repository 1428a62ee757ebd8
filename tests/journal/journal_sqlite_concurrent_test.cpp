// The SQLite journal under concurrent use: threads sharing one journal,
// several connections of one process, and several processes writing steps
// and leases to one file, including processes that open a new file at the
// same moment. Nothing may be lost and no operation may fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "journal/sqlite_journal.h"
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
