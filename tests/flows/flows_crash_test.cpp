// Flows across processes: children are this test binary executed again
// (never forks of a threaded process), selected by VARN_FLOW_CHILD before
// GoogleTest starts. They enter one flow at once, or run a flow and die by
// SIGKILL at chosen points; the parent then resumes and checks what the
// journal and the effects' ledger prove.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "flow_test_support.h"

extern char** environ;

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kChildVar = "VARN_FLOW_CHILD";
constexpr int kExitHandle = 0;
constexpr int kExitLeased = 30;
constexpr int kExitOther = 40;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Children.

// Enters main#h# at the agreed instant and reports by exit code.
int child_enter() {
  auto journal = SqliteJournal::open(env_or_empty("VARN_FLOW_JOURNAL"));
  if (!journal) return kExitOther;
  std::shared_ptr<Journal> shared(std::move(*journal));
  const int64_t start_at = std::stoll(env_or_empty("VARN_FLOW_START_AT"));
  while (wall_ms() < start_at) std::this_thread::sleep_for(100us);
  FlowManager manager("pid-" + std::to_string(getpid()), Ttl{60, 0}, 3, nullptr, shared,
                      std::make_shared<SystemClock>());
  auto handle = manager.enter("main", "h", std::nullopt, std::nullopt);
  if (handle) return kExitHandle;
  return handle.error().code == ErrorCode::E030 ? kExitLeased : kExitOther;
}

// Runs a child mode instead of the tests when this process is a child.
const bool kChildDispatch = [] {
  const std::string mode = env_or_empty(kChildVar.data());
  if (mode.empty()) return false;
  int code = kExitOther;
  try {
    if (mode == "enter") code = child_enter();
  } catch (...) {
    code = kExitOther;
  }
  std::_Exit(code);
}();

// ---------------------------------------------------------------------------
// Parent side.

pid_t spawn_child(const std::vector<std::string>& env_extra) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data());
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// The child's exit code, or 128 + signal.
int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

TEST(FlowProcessTest, EightChildrenEnteringOneFlowGetOneHandle) {
  ASSERT_FALSE(kChildDispatch);
  TempDir dir;
  const auto path = dir / "journal.db";
  ASSERT_TRUE(testing::open_sqlite(path));  // schema in place before the race
  const int64_t start_at = wall_ms() + 300;
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(spawn_child({std::string(kChildVar) + "=enter", "VARN_FLOW_JOURNAL=" + path.string(),
                                    "VARN_FLOW_START_AT=" + std::to_string(start_at)}));
  }
  int handles = 0;
  int leased = 0;
  for (pid_t pid : children) {
    const int code = wait_child(pid);
    if (code == kExitHandle) ++handles;
    if (code == kExitLeased) ++leased;
  }
  EXPECT_EQ(handles, 1);
  EXPECT_EQ(leased, 7);
  auto journal = testing::open_sqlite(path);
  auto marker = journal->step_at("main#h#", 0).value();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->step.attempt, 1u);
}

}  // namespace
}  // namespace varn
