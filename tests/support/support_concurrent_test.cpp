// Poison-aware locks and the log facade used from several threads.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log.h"
#include "support/poison_lock.h"

namespace varn {
namespace {

// Eight threads each add 10000, so the total of 80000 holds only if every `++*counter.lock()`
// happens under the mutex; the guard returned by lock() is a temporary, so it holds the lock until
// the end of that full expression.
TEST(PoisonMutex, CountsUnderContention) {
  PoisonMutex<long> counter("state lock poisoned", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 80000);
}

// The guard is destroyed while the runtime_error leaves its section, which poisons the mutex even
// though 2 was already written. From then on every lock(), here from another thread, throws
// InternalError with the text given at construction instead of returning a guard.
TEST(PoisonMutex, AHolderThatThrowsPoisonsItForEveryLaterLocker) {
  PoisonMutex<int> m("event sink lock poisoned", 1);
  EXPECT_THROW(
      {
        auto guard = m.lock();
        *guard = 2;
        throw std::runtime_error("holder fails half way");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  std::thread other([&] {
    try {
      (void)m.lock();
      ADD_FAILURE() << "lock of a poisoned mutex succeeded";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "event sink lock poisoned");
    }
  });
  other.join();
}

// Poisoning depends on an exception leaving the guarded section, not on one being thrown inside
// it: the runtime_error is caught within the section, so the mutex stays usable and the 5 written
// afterwards is read back.
TEST(PoisonMutex, AnExceptionCaughtInsideTheSectionDoesNotPoison) {
  PoisonMutex<int> m("m", 0);
  {
    auto guard = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    *guard = 5;
  }
  EXPECT_EQ(*m.lock(), 5);
  // A guard made while an unrelated exception is already unwinding does not
  // poison either, unless a new exception leaves its own section.
  try {
    struct Unwinder {
      PoisonMutex<int>& m;
      // This guard is made and destroyed while "outer" unwinds; reading 6 afterwards shows that
      // this did not poison the mutex.
      ~Unwinder() { *m.lock() = 6; }
    } u{m};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*m.lock(), 6);
}

// `first` and `second` share one flag through SharedPoison::Ref. A failure under `first` therefore
// refuses `second` as well, with the flag's text, while `apart` keeps its own flag and still reads
// 3.
TEST(PoisonMutex, ASharedFlagPoisonsEveryLockThatSharesIt) {
  SharedPoison poisoned("state lock poisoned");
  PoisonMutex<int, std::mutex, SharedPoison::Ref> first(poisoned, 1);
  PoisonMutex<int, std::mutex, SharedPoison::Ref> second(poisoned, 2);
  PoisonMutex<int> apart("apart", 3);
  EXPECT_THROW(
      {
        auto guard = first.lock();
        throw std::runtime_error("holder fails half way");
      },
      std::runtime_error);
  std::thread other([&] {
    try {
      (void)second.lock();
      ADD_FAILURE() << "lock sharing a poisoned flag succeeded";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "state lock poisoned");
    }
  });
  other.join();
  EXPECT_TRUE(first.is_poisoned());
  EXPECT_EQ(*apart.lock(), 3);
}

TEST(PoisonRwLock, ReadersShareAndAFailedWriterPoisons) {
  PoisonRwLock<std::vector<int>> lock("policy lock poisoned", std::vector<int>{1, 2, 3});
  {
    auto a = lock.read();
    auto b = lock.read();
    EXPECT_EQ(a->size() + b->size(), 6u);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of the four threads makes 1000 passes and writes on every tenth one, so it pushes 100
    // values. The vector ends at 3 + 4 * 100 = 403 entries, and no reader ever sees fewer than the
    // initial 3.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 10 == 0) {
          lock.write()->push_back(t);
        } else {
          EXPECT_GE(lock.read()->size(), 3u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lock.read()->size(), 3u + 400u);
  // A writer that throws while holding its guard poisons the lock for readers as well as writers,
  // so both read() and write() then throw InternalError.
  EXPECT_THROW(
      {
        auto w = lock.write();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_THROW((void)lock.read(), InternalError);
  EXPECT_THROW((void)lock.write(), InternalError);
}

TEST(Log, DiscardsWithoutSinkAndCapturesFromManyThreadsWithSpans) {
  // Events reach only a sink that a ScopedSink installed and that is still in scope. This event
  // and the one after the block are missing from the sink at the end.
  VARN_WARN("varnrun_core::engine", "dropped", {"n", 1});  // no sink: discarded
  auto sink = std::make_shared<log::CapturingSink>();
  {
    log::ScopedSink installed(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread opens its own span, so every tick carries exactly one span name, and the sink
      // ends up with four span records, one per thread.
      threads.emplace_back([t] {
        log::Span span(log::Level::info, "varnrun_core::engine", "varn.call", {{"target", "api"}});
        for (int i = 0; i < 100; ++i) VARN_WARN("varnrun_core::engine", "tick", {"thread", t}, {"i", i});
      });
    }
    for (auto& t : threads) t.join();
  }
  VARN_WARN("varnrun_core::engine", "dropped again");
  const auto ticks = sink->find(log::Level::warn, "tick");
  ASSERT_EQ(ticks.size(), 400u);
  for (const auto& r : ticks) {
    EXPECT_EQ(r.target, "varnrun_core::engine");
    EXPECT_EQ(r.spans, std::vector<std::string>{"varn.call"});
    ASSERT_NE(r.field("i"), nullptr);
    EXPECT_EQ(r.field("missing"), nullptr);
  }
  EXPECT_TRUE(sink->find(log::Level::warn, "dropped").empty());
  EXPECT_TRUE(sink->find(log::Level::warn, "dropped again").empty());
  EXPECT_EQ(sink->spans().size(), 4u);
  // The first field of the span record is the first field passed to the Span, target = api.
  EXPECT_EQ(sink->spans()[0].fields.at(0).value, "api");
}

}  // namespace
}  // namespace varn
