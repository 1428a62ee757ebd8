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
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <map>
#include <random>
#include <sstream>

#include "engine/engine_test_support.h"
#include "flow_test_support.h"
#include "flows/step_payload.h"
#include "runtime/runtime.h"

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
// The flow program that children and the parent run: effect steps 1-3, a
// time step at 4, effect steps 5-6. Each effect appends "{seq} {key} {pid}"
// to the ledger (one write, O_APPEND); the time step appends "time {value}".

constexpr Ttl kCrashLease = Ttl::from_ms(300);
constexpr uint64_t kTimeSeq = 4;
constexpr uint64_t kProgramSteps = 6;

void append_line(const std::string& ledger, const std::string& line) {
  const int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) std::abort();
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

class LedgerEffect final : public Effect {
 public:
  LedgerEffect(std::string ledger, uint64_t seq, std::string key, bool die, int sleep_ms)
      : ledger_(std::move(ledger)), seq_(seq), key_(std::move(key)), die_(die), sleep_ms_(sleep_ms) {}
  Task<AttemptResult> run_attempt(uint32_t) override {
    append_line(ledger_, std::to_string(seq_) + " " + key_ + " " + std::to_string(getpid()));
    if (die_) ::raise(SIGKILL);
    if (sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
    co_return AttemptOk{Json::object({{"seq", seq_}})};
  }
  bool is_synchronous() const noexcept override { return true; }

 private:
  std::string ledger_;
  uint64_t seq_;
  std::string key_;
  bool die_;
  int sleep_ms_;
};

// Runs the program on an open handle and completes the flow; false when a
// step failed.
bool run_program(FlowHandle& handle, CurrentThreadRuntime& runtime, Engine& engine, const std::string& ledger,
                 uint64_t die_inside_seq, int sleep_ms) {
  (void)engine;
  for (uint64_t i = 1; i <= kProgramSteps; ++i) {
    if (i == kTimeSeq) {
      auto time = handle.journal_time("clock", now_ms());
      if (!time) return false;
      append_line(ledger, "time " + std::to_string(*time));
      continue;
    }
    const std::string step_key = "t#s" + std::to_string(i);
    const std::string key =
        handle.recorded_idempotency_key(step_key).value_or("k-" + std::to_string(getpid()) + "-" + std::to_string(i));
    LedgerEffect effect(ledger, handle.seq() + 1, key, die_inside_seq == i, sleep_ms);
    Request request = testing::request_for("t");
    request.args_hash = "s" + std::to_string(i);
    auto result = runtime.block_on(handle.execute_step_with_idempotency_key(std::move(request), effect, key));
    if (!result.outcome.is_ok()) return false;
  }
  return handle.complete(FlowStatus::completed).has_value();
}

struct ProgramRunner {
  CurrentThreadRuntime runtime;
  std::shared_ptr<Engine> engine;
  ProgramRunner() {
    auto scope = runtime.enter();
    engine = Engine::create(nullptr);
  }
};

// A kill point: where in the child's journal traffic (or effect) it dies.
struct KillPoint {
  const char* name;
  bool after;            // after the record_step call rather than before it
  uint64_t record_call;  // which record_step call (1: the attempt marker); 0: none
  uint64_t inside_seq;   // the effect of this step kills the process; 0: none
};

// record_step calls of a fresh run: 1 marker, 2/3 running/terminal of step 1,
// 4/5 of step 2, 6/7 of step 3, 8 the time step, 9/10 step 5, 11/12 step 6.
constexpr KillPoint kKillPoints[] = {
    {"between-lease-and-marker", false, 1, 0},
    {"before-running", false, 4, 0},
    {"after-running", true, 4, 0},
    {"inside-effect", false, 0, 2},
    {"before-terminal", false, 5, 0},
    {"after-terminal", true, 5, 0},
    {"before-value", false, 8, 0},
    {"after-value", true, 8, 0},
};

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


// Runs the program under the lease holder "pid-{pid}", dying at the kill
// point named in VARN_FLOW_KILL ("" or "random": no planned death).
int child_run() {
  auto opened = SqliteJournal::open(env_or_empty("VARN_FLOW_JOURNAL"));
  if (!opened) return kExitOther;
  auto journal = std::make_shared<testing::FaultJournal>(std::shared_ptr<Journal>(std::move(*opened)));
  const std::string kill = env_or_empty("VARN_FLOW_KILL");
  uint64_t die_inside = 0;
  for (const KillPoint& point : kKillPoints) {
    if (kill != point.name) continue;
    if (point.inside_seq != 0) die_inside = point.inside_seq;
    if (point.record_call != 0) {
      auto die = [] { ::raise(SIGKILL); };
      if (point.after) {
        journal->after(testing::JournalOp::record_step, point.record_call, die);
      } else {
        journal->before(testing::JournalOp::record_step, point.record_call, die);
      }
    }
  }
  ProgramRunner runner;
  FlowManager manager("pid-" + std::to_string(getpid()), kCrashLease, 3, runner.engine, journal,
                      std::make_shared<SystemClock>());
  auto handle = manager.enter("main", "h", std::nullopt, env_or_empty("VARN_FLOW_KEY"));
  if (!handle) return handle.error().code == ErrorCode::E030 ? kExitLeased : kExitOther;
  const int sleep_ms = kill == "random" ? 3 : 0;
  return run_program(**handle, runner.runtime, *runner.engine, env_or_empty("VARN_FLOW_LEDGER"), die_inside, sleep_ms)
             ? kExitHandle
             : kExitOther;
}

// Runs a child mode instead of the tests when this process is a child.
const bool kChildDispatch = [] {
  const std::string mode = env_or_empty(kChildVar.data());
  if (mode.empty()) return false;
  int code = kExitOther;
  try {
    if (mode == "enter") code = child_enter();
    if (mode == "run") code = child_run();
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


// ---------------------------------------------------------------------------
// Crashes.

struct LedgerEntry {
  uint64_t seq;
  std::string key;
  std::string pid;
};

struct Ledger {
  std::vector<LedgerEntry> effects;
  std::vector<int64_t> times;
};

Ledger read_ledger(const std::filesystem::path& path) {
  Ledger ledger;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "time") {
      int64_t value = 0;
      fields >> value;
      ledger.times.push_back(value);
    } else {
      LedgerEntry entry;
      entry.seq = std::stoull(first);
      fields >> entry.key >> entry.pid;
      ledger.effects.push_back(entry);
    }
  }
  return ledger;
}

class FlowCrashTest : public ::testing::Test {
 protected:
  // Resumes the flow in this process once the child's lease lapses; gives
  // how many entries were refused with VARN-E030 first. `lease_was_live`
  // tells whether the dead child's lease was still live (with a margin) when
  // the first entry was tried: then that entry must have been refused.
  int resume(const std::string& explicit_key, bool* lease_was_live = nullptr) {
    auto journal = testing::open_sqlite(journal_path());
    ProgramRunner runner;
    FlowManager manager("pid-" + std::to_string(getpid()), kCrashLease, 3, runner.engine, journal,
                        std::make_shared<SystemClock>());
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    if (lease_was_live != nullptr) {
      auto row = journal->get_flow("main#h#" + explicit_key).value();
      *lease_was_live = row && row->lease_expires && *row->lease_expires > now_ms() + 50;
    }
    for (;;) {
      auto handle = manager.enter("main", "h", std::nullopt, explicit_key);
      if (handle) {
        EXPECT_TRUE(run_program(**handle, runner.runtime, *runner.engine, ledger_path(explicit_key).string(), 0, 0));
        return refused;
      }
      EXPECT_EQ(handle.error().code, ErrorCode::E030) << handle.error().message;
      if (handle.error().code != ErrorCode::E030 || std::chrono::steady_clock::now() > deadline) return -1;
      ++refused;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The invariants a finished flow and its ledger must show.
  void check(const std::string& explicit_key, const std::string& what) {
    SCOPED_TRACE(what);
    auto journal = testing::open_sqlite(journal_path());
    const std::string flow = "main#h#" + explicit_key;
    auto steps = journal->steps_for_flow(flow);
    ASSERT_TRUE(steps.has_value()) << steps.error().message();  // every row reads
    EXPECT_EQ(journal->get_flow(flow).value()->status, FlowStatus::completed);
    ASSERT_EQ(steps->size(), kProgramSteps + 1);
    for (uint64_t seq = 1; seq <= kProgramSteps; ++seq) {
      EXPECT_EQ((*steps)[seq].step.outcome, StepOutcome::ok) << seq;
    }
    const Ledger ledger = read_ledger(ledger_path(explicit_key));
    std::map<uint64_t, std::vector<LedgerEntry>> runs;
    for (const auto& entry : ledger.effects) runs[entry.seq].push_back(entry);
    int reruns = 0;
    for (uint64_t seq = 1; seq <= kProgramSteps; ++seq) {
      if (seq == kTimeSeq) continue;
      const auto& executions = runs[seq];
      ASSERT_GE(executions.size(), 1u) << seq;
      ASSERT_LE(executions.size(), 2u) << seq;  // the interrupted step reruns at most once
      if (executions.size() == 2) {
        ++reruns;
        EXPECT_NE(executions[0].pid, executions[1].pid) << seq;
      }
    }
    EXPECT_LE(reruns, 1);
    last_reruns_ = reruns;
    // A recorded time step replays its value.
    const auto time = decode_payload((*steps)[kTimeSeq].step.payload.value());
    ASSERT_TRUE(time);
    for (int64_t seen : ledger.times) EXPECT_EQ(Json(seen), *time);
    last_marker_ = (*steps)[0].step.attempt;
  }

  std::filesystem::path journal_path() const { return dir_ / "journal.db"; }
  std::filesystem::path ledger_path(const std::string& key) const { return dir_ / ("ledger-" + key); }

  TempDir dir_;
  int last_reruns_ = 0;
  uint32_t last_marker_ = 0;
};

TEST_F(FlowCrashTest, KilledAtEachPointTheFlowResumesWithoutRepeatingRecordedWork) {
  ASSERT_FALSE(kChildDispatch);
  ASSERT_TRUE(testing::open_sqlite(journal_path()));
  for (const KillPoint& point : kKillPoints) {
    SCOPED_TRACE(point.name);
    const std::string key = point.name;
    const pid_t pid = spawn_child({std::string(kChildVar) + "=run", "VARN_FLOW_JOURNAL=" + journal_path().string(),
                                   "VARN_FLOW_LEDGER=" + ledger_path(key).string(), "VARN_FLOW_KILL=" + key,
                                   "VARN_FLOW_KEY=" + key});
    ASSERT_EQ(wait_child(pid), 128 + SIGKILL);
    bool lease_was_live = false;
    const int refused = resume(key, &lease_was_live);
    ASSERT_GE(refused, 0);
    if (lease_was_live) {
      EXPECT_GT(refused, 0);  // the dead child's lease held until it lapsed
    }
    check(key, point.name);

    const std::string name = point.name;
    EXPECT_EQ(last_marker_, name == "between-lease-and-marker" ? 1u : 2u);
    // Step 2 is where the step-level kills strike.
    std::vector<LedgerEntry> step2;
    for (const auto& entry : read_ledger(ledger_path(key)).effects) {
      if (entry.seq == 2) step2.push_back(entry);
    }
    const std::string child_key = "k-" + std::to_string(pid) + "-2";
    if (name == "inside-effect" || name == "before-terminal") {
      // Interrupted with its running record: run once more, with its first key.
      ASSERT_EQ(step2.size(), 2u);
      EXPECT_EQ(step2[0].key, child_key);
      EXPECT_EQ(step2[1].key, child_key);
      EXPECT_EQ(last_reruns_, 1);
    } else if (name == "after-running") {
      // Recorded as running, never executed: the resumed run sends the first key.
      ASSERT_EQ(step2.size(), 1u);
      EXPECT_EQ(step2[0].pid, std::to_string(getpid()));
      EXPECT_EQ(step2[0].key, child_key);
      EXPECT_EQ(last_reruns_, 0);
    } else {
      EXPECT_EQ(last_reruns_, 0);
    }
  }
}

TEST_F(FlowCrashTest, KilledAtRandomTimesTheFileStaysReadableAndTheInvariantsHold) {
  ASSERT_FALSE(kChildDispatch);
  ASSERT_TRUE(testing::open_sqlite(journal_path()));
  std::mt19937 rng(2026);
  constexpr int kRounds = 30;
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "r" + std::to_string(round);
    const pid_t pid = spawn_child({std::string(kChildVar) + "=run", "VARN_FLOW_JOURNAL=" + journal_path().string(),
                                   "VARN_FLOW_LEDGER=" + ledger_path(key).string(), "VARN_FLOW_KILL=random",
                                   "VARN_FLOW_KEY=" + key});
    // Most rounds strike while the steps run (timed from the first effect's
    // ledger line); every fourth from the spawn, around entry.
    if (round % 4 != 0) {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!std::filesystem::exists(ledger_path(key)) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(200us);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25'000));
    ::kill(pid, SIGKILL);
    wait_child(pid);
    // The file opens and every row of the flow reads.
    auto journal = testing::open_sqlite(journal_path());
    ASSERT_TRUE(journal);
    auto steps = journal->steps_for_flow("main#h#" + key);
    ASSERT_TRUE(steps.has_value()) << steps.error().message();
    auto flow = journal->get_flow("main#h#" + key).value();
    if (flow && flow->status == FlowStatus::running && steps->size() > 1) ++interrupted;
  }
  // Enough children died mid-program for the rounds to prove something.
  EXPECT_GE(interrupted, 10);
  std::cerr << interrupted << " of " << kRounds << " children died mid-program\n";
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "r" + std::to_string(round);
    ASSERT_GE(resume(key), 0);
    check(key, key);
  }
}

}  // namespace
}  // namespace varn
