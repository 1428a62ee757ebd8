// An engine in a child of fork(): rebuild_after_fork frees the locks that
// parent threads held at the fork and opens the journal again, leaving the
// parent's journal untouched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/engine.h"
#include "journal/sqlite_journal.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::TempDir;
using testing::wait_for_child;

using namespace std::chrono_literals;

TEST(EngineFork, ChildFreesHeldLocksAndOpensTheJournalAgain) {
  TempDir dir;
  const auto path = dir / "journal.db";
  auto engine = Engine::create(nullptr);
  engine->attach_journal(std::shared_ptr<Journal>(std::move(*SqliteJournal::open(path.string()))));
  Journal* parents = engine->journal().get();
  (void)engine->targets().entry("api");

  // Another thread holds the target's lock when this one forks.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = engine->targets().entry("api").lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe exits from here: no gtest assertions.
    int reopened = 0;
    auto rebuilt = engine->rebuild_after_fork([&]() -> std::expected<std::shared_ptr<Journal>, VarnError> {
      ++reopened;
      return std::shared_ptr<Journal>(std::move(*SqliteJournal::open(path.string())));
    });
    if (!rebuilt || reopened != 1) ::_exit(2);
    if (engine->journal() == nullptr || engine->journal().get() == parents) ::_exit(3);
    { auto guard = engine->targets().entry("api").lock(); }
    if (!engine->report().contains("targets")) ::_exit(4);
    ::_exit(engine->journal()->flows_by_entrypoint("none").has_value() ? 0 : 5);
  }
  EXPECT_EQ(wait_for_child(pid, 20s), 0);
  release.set_value();
  holder.join();
  EXPECT_EQ(engine->journal().get(), parents);
  EXPECT_TRUE(engine->journal()->flows_by_entrypoint("none").has_value());
}

}  // namespace
}  // namespace varn
