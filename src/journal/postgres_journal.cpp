#include "journal/postgres_journal.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <random>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "journal/journal_wait.h"
#include "journal/pg_client.h"
#include "journal/pg_statements.h"
#include "journal/postgres_probe.h"
#include "support/blocking.h"
#include "support/exit_gate.h"
#include "support/forced_unwind.h"

namespace varn {

namespace {

// Linux keeps 15 bytes of a thread name.
constexpr const char* kWorkerThreadName = "varn-postgres-j";

// A one-shot wake word: 0 until set, then 1. The setter's store is its last
// touch of the word's owner apart from the futex wake, which the kernel
// treats as a plain address (a wake that reaches a later owner of the same
// address is spurious and re-checked).
void set_and_wake(std::atomic<uint32_t>& word) noexcept {
  word.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The one place where a thread calling into the PostgreSQL journal starts
// to wait: for its operation's reply, or at open for a worker's report. A
// caller that must not wait holding something (the binding's interpreter
// lock) gives it up here. No time limit; no spinning.
void wait_for_wake(std::atomic<uint32_t>& word) noexcept {
  if (word.load(std::memory_order_acquire) == 0) before_blocking();
  while (word.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

// The same wait, ending at `deadline`; false when it passed first.
bool wait_for_wake_until(std::atomic<uint32_t>& word, PgDeadline deadline) noexcept {
  if (word.load(std::memory_order_acquire) == 0) before_blocking();
  while (word.load(std::memory_order_acquire) == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec relative{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, &relative, nullptr, 0);
  }
  return true;
}

// How many threads with a blocking hook may be inside calls for one of them
// to run its own statement on an idle worker's connection.
constexpr int kFewHookedThreads = 2;

JournalError queue_timeout(std::chrono::milliseconds limit) {
  return JournalError::storage(fmt::format(
      "no journal connection was free within {} ms: all {} connections were busy with other operations",
      limit.count(), PostgresJournal::kWorkers));
}

// The key of the advisory lock under which any process makes what is
// missing of a journal's schema.
const std::array<JournalParam, 1> kSchemaLock = {SCHEMA_LOCK_KEY};

// How long a piece of schema made under the advisory lock waits for a lock on
// a table other sessions use. While it waits, every writer of that table
// queues behind it, so the wait stays well inside the shortest time a flow's
// step may wait (a second); past it the open fails and can be tried again.
constexpr std::string_view kSchemaLockWait = "SET LOCAL lock_timeout = '500ms';\r\n";

JournalResult<uint64_t> schema_present(PgClient& client, PgDeadline deadline) {
  auto present = client.run(PgStatement::schema_catalogue, {}, deadline);
  if (!present) return std::unexpected(std::move(present.error()));
  auto bits = PgRow(*present, 0).integer(0, false);
  if (!bits) return std::unexpected(std::move(bits.error()));
  return static_cast<uint64_t>(**bits);
}

// 128 random bits in hexadecimal: a journal's own store id.
std::string random_store_id() {
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", source());
  return id;
}

// Under the advisory lock: the pieces of the schema still missing, in one
// transaction whose lock waits are short, then the store id where the
// journal has none (a new journal, or one made before it had one).
JournalResult<void> make_missing_schema(PgClient& client, PgDeadline deadline) {
  auto present = schema_present(client, deadline);
  if (!present) return std::unexpected(std::move(present.error()));
  const auto pieces = pg_schema_pieces();
  constexpr uint64_t kFlowsBit = uint64_t{1} << 1;
  std::string missing;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if ((*present & (uint64_t{1} << i)) != 0) continue;
    // A flows table made here has the lease generation column already.
    if (pieces[i].holds.find('.') != std::string_view::npos && (*present & kFlowsBit) == 0) continue;
    missing += pieces[i].sql;
  }
  if (!missing.empty()) {
    auto made = client.batch(std::string(kSchemaLockWait) + missing, deadline);
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto identity = read_store_identity(client, deadline);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity) return {};
  const std::string id = random_store_id();
  const std::array<JournalParam, 1> params = {id};
  auto written = client.run(PgStatement::store_row, params, deadline);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

JournalResult<std::optional<StoreIdentity>> read_store_identity(PgClient& client, PgDeadline deadline) {
  auto result = client.run(PgStatement::identity, {}, deadline);
  if (!result) {
    // No varn_meta where the search path looks: no journal here.
    if (!client.broken() && client.last_sqlstate() == "42P01") return std::optional<StoreIdentity>();
    return std::unexpected(std::move(result.error()));
  }
  if (result->rows() == 0) return std::optional<StoreIdentity>();
  const PgRow row(*result, 0);
  auto store = row.text(0, false);
  if (!store) return std::unexpected(std::move(store.error()));
  auto roles = row.text(1, false);
  if (!roles) return std::unexpected(std::move(roles.error()));
  return std::optional<StoreIdentity>(StoreIdentity{std::move(**store), std::move(**roles)});
}

JournalResult<StoreIdentity> open_schema(PgClient& client, PgDeadline deadline) {
  // An existing journal: the catalogue and varn_meta are read, nothing is
  // locked or made.
  const uint64_t whole = (uint64_t{1} << pg_schema_pieces().size()) - 1;
  auto present = schema_present(client, deadline);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present == whole) {
    auto identity = read_store_identity(client, deadline);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity) return std::move(**identity);
  }
  // Something is missing: made under the advisory lock that every process
  // opening a journal takes, so processes starting together make it once.
  // The lock's wait ends with the open's deadline.
  auto locked = client.run(PgStatement::schema_lock, kSchemaLock, deadline);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto made = make_missing_schema(client, deadline);
  if (!client.broken()) (void)client.run(PgStatement::schema_unlock, kSchemaLock, deadline);
  if (!made) return std::unexpected(std::move(made.error()));
  auto identity = read_store_identity(client, deadline);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::unexpected(JournalError::storage("the journal's varn_meta holds no store_id row"));
  return std::move(**identity);
}

// ---------------------------------------------------------------------------
// Jobs

// Lives in the calling thread's frame, which waits until the job is done or
// dropped. `run_` stores the result in the caller's frame; a job that never
// runs leaves it empty, which the caller reads as WorkerGone.
class PostgresJournal::Job {
 public:
  // client is null when the worker could not connect; error then says why.
  // `again` is set on the run after a broken connection. True when the
  // stored result is a success.
  using Run = bool (*)(void* body, PgClient* client, const JournalError* error, PgDeadline deadline, bool again);

  // The `worker` of a job that any worker may take.
  static constexpr std::size_t kAnyWorker = kWorkers;

  Job(Run run, void* body, PgDeadline deadline) noexcept : run_(run), body_(body), deadline_(deadline) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Runs the job, storing its result in the caller's frame (replacing an
  // earlier one); true when it succeeded. `again`: it ran before on a
  // connection that broke, so its reply may have been lost after it took
  // effect.
  bool run(PgClient& client, bool again) { return run_(body_, &client, nullptr, deadline_, again); }
  // Stores an error as the job's result.
  void fail(const JournalError& error) { run_(body_, nullptr, &error, deadline_, false); }
  PgDeadline deadline() const noexcept { return deadline_; }
  // Wakes the caller, with the result stored or (a job that never ran or
  // failed inside) none; the worker's last touch of the job.
  void finish() noexcept { set_and_wake(done_); }

  void wait() noexcept { wait_for_wake(done_); }
  bool wait_until(PgDeadline deadline) noexcept { return wait_for_wake_until(done_, deadline); }

  // Under the pool mutex: the queue link, whether the job is queued, and the
  // worker it is pinned to (kAnyWorker: the pool's one queue).
  Job* next = nullptr;
  bool queued = false;
  std::size_t worker = kAnyWorker;

 private:
  Run run_;
  void* body_;
  PgDeadline deadline_;
  std::atomic<uint32_t> done_{0};
};

namespace {

// A first-in-first-out list of jobs linked through Job::next; no allocation.
class JobQueue {
 public:
  using Job = PostgresJournal::Job;

  bool empty() const noexcept { return head_ == nullptr; }

  void push(Job& job) noexcept {
    job.next = nullptr;
    job.queued = true;
    (tail_ != nullptr ? tail_->next : head_) = &job;
    tail_ = &job;
  }

  Job* pop() noexcept {
    Job* job = head_;
    if (job != nullptr) {
      head_ = job->next;
      if (head_ == nullptr) tail_ = nullptr;
      job->queued = false;
    }
    return job;
  }

  // Takes `job` out; false when it is not in this queue.
  bool remove(Job& job) noexcept {
    Job* before = nullptr;
    for (Job* at = head_; at != nullptr; before = at, at = at->next) {
      if (at != &job) continue;
      (before != nullptr ? before->next : head_) = job.next;
      if (tail_ == &job) tail_ = before;
      job.queued = false;
      return true;
    }
    return false;
  }

 private:
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// The pool

// Jobs wait in one queue that every worker serves: a job waits only while
// every connection is busy. A new job wakes the most recently idle worker,
// so a lone caller keeps one warm connection. A job pinned to a worker (open
// runs one) waits in that worker's own queue, served before the shared one.
class PostgresJournal::Pool {
 public:
  // The idle list never grows past the workers: reserved here, so a worker
  // going idle never allocates. `store` is what the journal's identity read
  // gives on every connection that reaches this journal.
  Pool(PgConfig config, std::string store) : config_(std::move(config)), store_(std::move(store)) {
    idle_.reserve(kWorkers);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { shutdown(); }

  // Starts worker `index` and waits until it has connected (or failed to)
  // and checked that it reached this journal; with `connected`, the worker
  // takes that connection instead.
  JournalResult<void> start_worker(std::size_t index, PgDeadline deadline,
                                   std::optional<PgClient> connected = std::nullopt);

  // Queues `job` for any worker, or on the pinned one. WorkerGone when no
  // worker serves (or the pinned one does not); the error of a pool that
  // reached another store once it has. The job then never runs.
  // With `may_borrow`, a job for any worker that finds one idle and no job
  // queued (which it would overtake) is not queued: that worker is lent to
  // the caller, whose index comes back, and the caller runs the job with
  // run_lent.
  JournalResult<std::optional<std::size_t>> dispatch(Job& job, std::optional<std::size_t> pinned,
                                                     bool may_borrow = false);

  // Takes `job` out of its queue if no worker has taken it yet; false when
  // one has (it will finish it).
  bool withdraw(Job& job) noexcept;

  // Runs `job` on the calling thread with the connection of the worker
  // dispatch lent it (the caller has given up what it must not wait
  // holding, as before every dispatch). The worker sleeps meanwhile and gets its connection
  // back after the job, woken only when jobs queued for it meanwhile.
  void run_lent(std::size_t index, Job& job) noexcept;

  // Closes and joins the workers in index order.
  void shutdown() noexcept;

  // Once a connection of this pool reached another store than the one it
  // opened: the error every job gets from then on.
  std::optional<JournalError> lost() const {
    if (!lost_.load(std::memory_order_acquire)) return std::nullopt;
    return JournalError::storage(lost_message_);
  }

 private:
  struct Worker {
    std::condition_variable wake;  // a job queued, lent connection back, or closing
    JobQueue pinned;
    bool serving = false;  // connected and taking jobs
    bool closing = false;
    bool idle = false;  // listed in idle_
    bool lent = false;  // a caller runs a job with `client`; the worker sleeps
    // Touched by the worker's thread, or while `lent` by the caller it is
    // lent to; the mutex hands it over.
    std::optional<PgClient> client;
    std::thread thread;
  };

  // What a starting worker reports to open, in open's frame.
  struct Ready {
    std::optional<JournalError> error;
    std::atomic<uint32_t> done{0};
  };

  void worker_main(std::size_t index, Ready& ready, std::optional<PgClient> client, PgDeadline deadline) noexcept;
  void serve(std::size_t index) noexcept;
  // Runs one job, connecting first when the connection is missing or broke;
  // the caller is not woken yet. False when an internal failure ends the
  // worker (the job then has no result).
  bool run_one(Job& job, std::optional<PgClient>& client) noexcept;
  // A new connection that reaches this pool's journal; one that reaches
  // another store (or a database without it) marks the pool lost.
  JournalResult<PgClient> connect_checked(PgDeadline deadline);
  void mark_lost(const std::optional<std::string>& found);

  void go_idle(Worker& worker, std::size_t index) {
    if (worker.idle) return;
    idle_.push_back(index);
    worker.idle = true;
  }
  void leave_idle(Worker& worker, std::size_t index) {
    if (!worker.idle) return;
    idle_.erase(std::find(idle_.begin(), idle_.end(), index));
    worker.idle = false;
  }

  const PgConfig config_;
  const std::string store_;
  std::mutex mutex_;
  std::array<Worker, kWorkers> workers_;
  JobQueue queue_;
  std::vector<std::size_t> idle_;  // most recently idle last
  std::size_t serving_ = 0;        // workers serving and not closing
  // Set once; the message is written before the flag and never again.
  std::atomic<bool> lost_{false};
  std::string lost_message_;
};

JournalResult<void> PostgresJournal::Pool::start_worker(std::size_t index, PgDeadline deadline,
                                                        std::optional<PgClient> connected) {
  Ready ready;
  try {
    workers_[index].thread = std::thread([this, index, &ready, deadline, client = std::move(connected)]() mutable {
      worker_main(index, ready, std::move(client), deadline);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(JournalError::spawn(error.code().message()));
  }
  wait_for_wake(ready.done);
  if (ready.error) {
    // The worker ends right after reporting a failure.
    workers_[index].thread.join();
    return std::unexpected(std::move(*ready.error));
  }
  return {};
}

void PostgresJournal::Pool::worker_main(std::size_t index, Ready& ready, std::optional<PgClient> client,
                                        PgDeadline deadline) noexcept {
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  try {
    if (!client) {
      auto connected = connect_checked(deadline);
      if (!connected) {
        ready.error = std::move(connected.error());
        set_and_wake(ready.done);
        return;
      }
      client.emplace(std::move(*connected));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers_[index].client = std::move(client);
      workers_[index].serving = true;
      ++serving_;
    }
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    ready.error = JournalError::worker_gone();
    set_and_wake(ready.done);
    return;
  }
  set_and_wake(ready.done);  // `ready` is gone from here on
  serve(index);
}

void PostgresJournal::Pool::serve(std::size_t index) noexcept {
  Worker& me = workers_[index];
  std::optional<PgClient>& client = me.client;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A caller runs a job with this worker's connection: it wakes the worker
    // when it gives the connection back and something waits.
    if (me.lent) {
      me.wake.wait(lock);
      continue;
    }
    Job* job = me.pinned.pop();
    if (job == nullptr) job = queue_.pop();
    if (job != nullptr) {
      // A worker listed idle may find a job queued for another woken worker:
      // it leaves the list before it touches its connection, so no caller
      // borrows that connection meanwhile.
      leave_idle(me, index);
      lock.unlock();
      const bool alive = run_one(*job, client);
      lock.lock();
      if (!alive) {
        job->finish();
        break;
      }
      // Idle again before the caller wakes: a caller's next job then finds
      // this worker, its connection warm and its thread often still awake.
      if (me.pinned.empty() && queue_.empty() && !me.closing) go_idle(me, index);
      lock.unlock();
      job->finish();
      lock.lock();
      continue;
    }
    if (me.closing) break;
    // Woken by a new job (which another worker may have taken meanwhile),
    // by closing, or spuriously: back to the top either way, where a worker
    // that finds nothing lists itself idle again.
    go_idle(me, index);
    me.wake.wait(lock);
    leave_idle(me, index);
  }
  // Only after an internal failure can jobs still be queued here: they never
  // run, and the shared ones neither once no worker is left to serve them.
  if (!me.closing) --serving_;
  me.serving = false;
  leave_idle(me, index);
  while (Job* job = me.pinned.pop()) job->finish();
  if (serving_ == 0) {
    while (Job* job = queue_.pop()) job->finish();
  }
  lock.unlock();
  client.reset();  // closes the connection
}

JournalResult<PgClient> PostgresJournal::Pool::connect_checked(PgDeadline deadline) {
  auto client = PgClient::connect(config_, deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  auto identity = read_store_identity(*client, deadline);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity || (*identity)->store != store_) {
    mark_lost(*identity ? std::optional<std::string>((*identity)->store) : std::nullopt);
    return std::unexpected(*lost());
  }
  return std::move(*client);
}

void PostgresJournal::Pool::mark_lost(const std::optional<std::string>& found) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lost_.load(std::memory_order_relaxed)) return;
  lost_message_ = fmt::format(
      "a new connection of this journal reached {} in place of the journal it opened (store {}): the database was "
      "dropped and created again, or another server answers at its address; nothing more runs through this journal, "
      "and a journal opened anew serves what is there now",
      found ? "another journal (store " + *found + ")" : "a database without this journal", store_);
  lost_.store(true, std::memory_order_release);
}

bool PostgresJournal::Pool::run_one(Job& job, std::optional<PgClient>& client) noexcept {
  try {
    // A connection that breaks under a job (a server restart, the backend
    // ended, a reply lost after the statement committed) is opened anew and
    // the job runs once more, knowing it is a re-run: the journal's writes
    // are keyed upserts or conditional updates that find their own earlier
    // effect (complete_flow_held takes its variant that does), so the re-run
    // gives the answer the first run earned. A new connection runs nothing
    // before it has shown that it reached this journal. A server that did
    // not answer in time is not asked again.
    for (int round = 0; round < 2; ++round) {
      if (std::chrono::steady_clock::now() >= job.deadline()) {
        if (round == 0) job.fail(JournalError::storage("the journal operation waited past its time limit"));
        return true;
      }
      if (auto gone = lost()) {
        job.fail(*gone);
        return true;
      }
      if (!client || client->broken()) {
        client.reset();
        auto fresh = connect_checked(job.deadline());
        if (!fresh) {
          job.fail(fresh.error());
          return true;
        }
        client.emplace(std::move(*fresh));
      }
      if (job.run(*client, round > 0) || !client->broken()) return true;
    }
    return true;
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    return false;
  }
}

void PostgresJournal::Pool::run_lent(std::size_t index, Job& job) noexcept {
  Worker& worker = workers_[index];
  if (!run_one(job, worker.client)) {
    // An internal failure in the job: it has no result (WorkerGone for the
    // caller), and the connection, in whatever state it was left, goes.
    worker.client.reset();
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker.lent = false;
    // Jobs queued meanwhile (every other worker busy, or pinned to this one)
    // are this worker's to serve now; otherwise it is idle again, the most
    // recently, so the caller's next operation finds the same connection.
    wake = !worker.pinned.empty() || !queue_.empty() || worker.closing;
    if (!wake) go_idle(worker, index);
  }
  if (wake) worker.wake.notify_one();
}

bool PostgresJournal::Pool::withdraw(Job& job) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job.queued) return false;
  return (job.worker == Job::kAnyWorker ? queue_ : workers_[job.worker].pinned).remove(job);
}

JournalResult<std::optional<std::size_t>> PostgresJournal::Pool::dispatch(Job& job,
                                                                          std::optional<std::size_t> pinned,
                                                                          bool may_borrow) {
  if (auto gone = lost()) return std::unexpected(std::move(*gone));
  std::unique_lock<std::mutex> lock(mutex_);
  Worker* wake = nullptr;
  if (pinned) {
    Worker& worker = workers_[*pinned];
    if (!worker.serving || worker.closing) return std::unexpected(JournalError::worker_gone());
    job.worker = *pinned;
    worker.pinned.push(job);
    leave_idle(worker, *pinned);
    wake = &worker;
  } else {
    if (serving_ == 0) return std::unexpected(JournalError::worker_gone());
    if (may_borrow && queue_.empty() && !idle_.empty()) {
      const std::size_t index = idle_.back();
      leave_idle(workers_[index], index);
      workers_[index].lent = true;
      return std::optional<std::size_t>(index);
    }
    job.worker = Job::kAnyWorker;
    queue_.push(job);
    if (!idle_.empty()) {
      const std::size_t index = idle_.back();
      wake = &workers_[index];
      leave_idle(*wake, index);
    }
  }
  lock.unlock();
  if (wake != nullptr) wake->wake.notify_one();
  return std::optional<std::size_t>();
}

void PostgresJournal::Pool::shutdown() noexcept {
  for (std::size_t index = 0; index < kWorkers; ++index) {
    Worker& worker = workers_[index];
    if (!worker.thread.joinable()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (worker.serving && !worker.closing) --serving_;
      worker.closing = true;
    }
    worker.wake.notify_one();
    worker.thread.join();
  }
}

// ---------------------------------------------------------------------------
// Running jobs and statements

template <typename R, typename Body>
JournalResult<R> PostgresJournal::run_job(Body&& body, std::optional<std::size_t> worker) {
  struct Frame {
    Body& body;
    std::optional<JournalResult<R>> result;
  } frame{body, std::nullopt};
  // No operation, open's own included, waits longer than the calling
  // thread's journal wait limit.
  const std::chrono::milliseconds limit = journal_wait_limit();
  const PgDeadline deadline = std::chrono::steady_clock::now() + limit;
  Job job(
      [](void* raw, PgClient* client, const JournalError* error, PgDeadline until, bool again) -> bool {
        auto& f = *static_cast<Frame*>(raw);
        if (client != nullptr) {
          f.result.emplace(f.body(*client, until, again));
        } else {
          f.result.emplace(std::unexpected(*error));
        }
        return f.result->has_value();
      },
      &frame, deadline);
  // A thread that gives something up before it waits (a Python thread, its
  // interpreter lock) runs its own statement only while at most
  // kFewHookedThreads such threads are inside the module's calls. Measured
  // with flows in threads: one or two threads gain 10-50% by it; from four
  // to a hundred, running statements on the interpreter's threads slowed
  // them all by up to a fifth more than the hand-off costs.
  const bool may_borrow = !has_blocking_hook() || hooked_threads() <= kFewHookedThreads;
  // A statement is never answered before its caller would wait: what the
  // caller must not wait holding (the interpreter lock) goes before the
  // pool's lock and the wake of a worker, which every caller contends for.
  before_blocking();
  auto sent = pool_->dispatch(job, worker, may_borrow);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (*sent) {
    pool_->run_lent(**sent, job);
  } else if (!job.wait_until(deadline)) {
    // Still queued behind a worker stuck on the server: give up the place.
    // Taken already: that worker ends it by the same deadline.
    if (pool_->withdraw(job)) return std::unexpected(queue_timeout(limit));
    job.wait();
  }
  if (!frame.result) return std::unexpected(JournalError::worker_gone());
  return std::move(*frame.result);
}

namespace {

// What a job makes of its statement's result. Writes: the changed-row count.
// Single-row reads: the first row read by `read_row` (a PgRow to a row) and
// converted by `convert`, or none. List reads: row by row in the server's
// order, each read then converted, so the first row that fails decides the
// error; no partial list returns.
JournalResult<int64_t> changed_rows(PgResult& result) { return result.changed(); }

template <typename ReadRow, typename Convert>
auto first_row(ReadRow read_row, Convert convert) {
  using Record = RecordOf<ReadRow, Convert, PgRow>;
  return [read_row, convert](PgResult& result) -> JournalResult<std::optional<Record>> {
    if (result.rows() == 0) return std::optional<Record>();
    auto record = read_record(read_row, convert, PgRow(result, 0));
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<Record>(std::move(*record));
  };
}

template <typename ReadRow, typename Convert>
auto all_rows(ReadRow read_row, Convert convert) {
  using Record = RecordOf<ReadRow, Convert, PgRow>;
  return [read_row, convert](PgResult& result) -> JournalResult<std::vector<Record>> {
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(result.rows()));
    for (int i = 0; i < result.rows(); ++i) {
      auto record = read_record(read_row, convert, PgRow(result, i));
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    return records;
  };
}

JournalResult<void> purge_expired_cache(PgClient& client, PgDeadline deadline, bool /*again*/) {
  auto purged = client.run(PgStatement::purge_expired_cache, {}, deadline);
  if (!purged) return std::unexpected(std::move(purged.error()));
  return {};
}

}  // namespace

template <typename Read>
auto PostgresJournal::run_statement(PgStatement statement, std::span<const JournalParam> params, Read read,
                                    std::optional<PgStatement> again_statement) {
  using Result = std::invoke_result_t<Read&, PgResult&>;
  auto body = [statement, again_statement, params, &read](PgClient& client, PgDeadline deadline,
                                                          bool again) -> Result {
    const PgStatement run = again && again_statement ? *again_statement : statement;
    auto result = client.run(run, params, deadline);
    if (!result) return std::unexpected(std::move(result.error()));
    return read(*result);
  };
  return run_job<typename Result::value_type>(body);
}

template <typename Read>
auto PostgresJournal::run_statement(PgStatement statement, std::initializer_list<JournalParam> params, Read read,
                                    std::optional<PgStatement> again_statement) {
  return run_statement(statement, std::span<const JournalParam>(params.begin(), params.size()), std::move(read),
                       again_statement);
}

// ---------------------------------------------------------------------------
// Opening and closing

PostgresJournal::PostgresJournal(PoolPtr pool, std::string store_id) noexcept
    : pool_(std::move(pool)), store_id_(std::move(store_id)) {}

PostgresJournal::~PostgresJournal() = default;

// The workers' ends run OpenSSL's thread cleanup, which must not overlap
// the process's exit handlers: a journal released once the program has
// ended (its last reference dropped by a run time worker or a daemon thread
// while the main thread exits) keeps its workers parked instead.
void PostgresJournal::PoolCloser::operator()(Pool* pool) const noexcept {
  TeardownScope teardown;
  if (teardown.entered()) delete pool;
}

JournalResult<PostgresJournal::Probe> PostgresJournal::probe(std::string_view connection_string) {
  auto config = PgConfig::parse(connection_string);
  if (!config) return std::unexpected(std::move(config.error()));
  // The connect, the schema and the identity read run on this thread, all
  // within one journal wait limit.
  const PgDeadline deadline = std::chrono::steady_clock::now() + journal_wait_limit();
  before_blocking();
  auto client = PgClient::connect(*config, deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  auto identity = open_schema(*client, deadline);
  if (!identity) return std::unexpected(std::move(identity.error()));
  std::string pool_key = identity->store + " as " + identity->roles + "\n" + client->security();
  return Probe{std::move(*config), std::move(*client), std::move(identity->store), std::move(pool_key), deadline};
}

JournalResult<std::unique_ptr<PostgresJournal>> PostgresJournal::open_pool(Probe probe) {
  PoolPtr pool(new Pool(std::move(probe.config), probe.store));
  // One after another: a worker starts only once the previous one connected
  // (and found this journal there). A failure destroys the pool, which
  // closes and joins the started ones.
  if (auto started = pool->start_worker(0, probe.deadline, std::move(probe.client)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  for (std::size_t index = 1; index < kWorkers; ++index) {
    if (auto started = pool->start_worker(index, probe.deadline); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  std::unique_ptr<PostgresJournal> journal(new PostgresJournal(std::move(pool), "postgres:" + probe.store));
  // Expired cache entries go at every open; a failed purge never fails it.
  (void)journal->run_job<void>(purge_expired_cache, 1);
  return journal;
}

JournalResult<std::unique_ptr<PostgresJournal>> PostgresJournal::open(std::string_view connection_string) {
  auto probed = probe(connection_string);
  if (!probed) return std::unexpected(std::move(probed.error()));
  return open_pool(std::move(*probed));
}

bool PostgresJournal::lost() const { return pool_->lost().has_value(); }

// ---------------------------------------------------------------------------
// The journal's operations (journal.h: fourteen, the three combined ones and store_id)

using S = PgStatement;

JournalResult<std::string> PostgresJournal::begin_flow(const NewFlow& new_flow) {
  std::string flow_id = new_flow.flow_id;
  auto done = run_statement(S::begin_flow,
                            {new_flow.flow_id, new_flow.entrypoint, new_flow.args_hash,
                             JournalParam::optional(new_flow.code_hash)},
                            changed_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return flow_id;
}

JournalResult<std::optional<StepRecord>> PostgresJournal::step_matching(std::string_view flow_id, uint64_t seq,
                                                                        std::string_view step_key) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  return run_statement(S::step_matching, {flow_id, *seq_column, step_key},
                       first_row(read_step_row, step_record_from_row));
}

JournalResult<std::optional<KeyedStep>> PostgresJournal::step_at(std::string_view flow_id, uint64_t seq) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  return run_statement(S::step_at, {flow_id, *seq_column},
                       first_row(read_keyed_step_row, keyed_step_from_row));
}

JournalResult<std::optional<FlowRecord>> PostgresJournal::get_flow(std::string_view flow_id) {
  return run_statement(S::get_flow, {flow_id}, first_row(read_flow_row, flow_record_from_row));
}

JournalResult<void> PostgresJournal::complete_flow(std::string_view flow_id, FlowStatus status) {
  auto done = run_statement(S::complete_flow, {flow_id, flow_status_name(status)}, changed_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

JournalResult<bool> PostgresJournal::complete_flow_held(std::string_view flow_id, FlowStatus status,
                                                        const LeaseFence& fence) {
  // Its re-run after a lost reply also counts the row it left (at `status`,
  // no holder, the same generation) as done, instead of reading it as
  // another holder's.
  auto changed = run_statement(S::complete_flow_held,
                               {flow_id, flow_status_name(status), fence.holder, fence.generation}, changed_rows,
                               S::complete_flow_held_again);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

JournalResult<std::vector<FlowRecord>> PostgresJournal::running_flows(bool recoverable) {
  return run_statement(recoverable ? S::running_flows_recoverable : S::running_flows_leased, {},
                       all_rows(read_flow_row, flow_record_from_row));
}

JournalResult<std::optional<int64_t>> PostgresJournal::take_lease(std::string_view flow_id, std::string_view holder,
                                                                  Ttl ttl, std::optional<int64_t> superseding) {
  // A re-run after a lost reply finds the lease under this holder text with
  // the generation its first run set, which it cannot know: it takes a lease
  // under this holder text as its own.
  return run_statement(S::acquire_lease, {flow_id, holder, ttl_to_ms(ttl), JournalParam::optional(superseding)},
                       [](PgResult& result) -> JournalResult<std::optional<int64_t>> {
                         if (result.rows() == 0) return std::optional<int64_t>();
                         auto generation = PgRow(result, 0).integer(0, false);
                         if (!generation) return std::unexpected(std::move(generation.error()));
                         return *generation;
                       },
                       S::acquire_lease_again);
}

JournalResult<bool> PostgresJournal::renew_lease(std::string_view flow_id, const LeaseFence& fence, Ttl ttl) {
  auto changed =
      run_statement(S::renew_lease, {flow_id, fence.holder, fence.generation, ttl_to_ms(ttl)}, changed_rows);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

JournalResult<FencedWrite> PostgresJournal::record_step_fenced(std::string_view flow_id, uint64_t seq,
                                                               std::string_view step_key, const StepRecord& step,
                                                               const LeaseFence& fence, bool replace_finished,
                                                               StepRowVersion* version) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  const auto base = fenced_step_params(flow_id, *seq_column, step_key, step, fence, replace_finished);
  // $14: the version the writer's own earlier write of the step left.
  const JournalParam own_version = version != nullptr && version->written != 0
                                       ? JournalParam(static_cast<int64_t>(version->written))
                                       : JournalParam(std::nullopt);
  const std::array<JournalParam, 14> bound = {base[0], base[1], base[2], base[3],  base[4],  base[5],  base[6],
                                              base[7], base[8], base[9], base[10], base[11], base[12], own_version};
  const auto holds_params = fence_params(flow_id, fence);
  // A re-run after a lost reply finds its own record (running over running)
  // and writes it again, or its own finished record, which stays.
  auto body = [&](PgClient& client, PgDeadline deadline, bool /*again*/) -> JournalResult<FencedWrite> {
    auto written = client.run(S::record_step_fenced, bound, deadline);
    if (!written) return std::unexpected(std::move(written.error()));
    if (written->changed() != 0) {
      if (version != nullptr) {
        auto xid = PgRow(*written, 0).integer(0, false);
        if (!xid) return std::unexpected(std::move(xid.error()));
        version->written = static_cast<uint64_t>(**xid);
      }
      return FencedWrite::written;
    }
    // Nothing written: which condition refused it, asked anew. When that
    // cannot be asked (a write that came back past its deadline leaves no
    // connection to ask on), the write is refused all the same: a lost lease.
    auto holds = client.run(S::fence_holds, holds_params, deadline);
    if (!holds) return FencedWrite::lease_lost;
    return holds->rows() != 0 ? FencedWrite::finished_kept : FencedWrite::lease_lost;
  };
  return run_job<FencedWrite>(body);
}

namespace {

// The keyed step from column `first` on (step_key there, NULL for none).
JournalResult<std::optional<KeyedStep>> keyed_step_from(const PgRow& row, int first) {
  auto key = row.text(first, true);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::optional<KeyedStep>();
  auto step = read_step_columns(row, first + 1);
  if (!step) return std::unexpected(std::move(step.error()));
  auto keyed = keyed_step_from_row(KeyedStepRow{std::move(**key), std::move(*step)});
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  return std::optional<KeyedStep>(std::move(*keyed));
}

}  // namespace

JournalResult<std::optional<FlowEntryRow>> PostgresJournal::enter_flow_row(const NewFlow& new_flow) {
  return run_statement(
      S::enter_flow_row,
      {new_flow.flow_id, new_flow.entrypoint, new_flow.args_hash, JournalParam::optional(new_flow.code_hash)},
      [](PgResult& result) -> JournalResult<std::optional<FlowEntryRow>> {
        if (result.rows() == 0) return std::optional<FlowEntryRow>();
        const PgRow row(result, 0);
        auto flow = read_record(read_flow_row, flow_record_from_row, row);
        if (!flow) return std::unexpected(std::move(flow.error()));
        auto step_zero = keyed_step_from(row, 9);
        if (!step_zero) return std::unexpected(std::move(step_zero.error()));
        return std::optional<FlowEntryRow>(FlowEntryRow{std::move(*flow), std::move(*step_zero)});
      });
}

JournalResult<std::optional<std::optional<int64_t>>> PostgresJournal::take_lease_marked(
    std::string_view flow_id, std::string_view holder, Ttl ttl, std::optional<int64_t> superseding,
    std::string_view marker_key, const StepRecord& marker) {
  const auto step = step_params(flow_id, 0, marker_key, marker);
  const std::array<JournalParam, 13> bound = {step[0], step[1], step[2], step[3],        step[4],
                                              step[5], step[6], step[7], step[8],        step[9],
                                              holder,  ttl_to_ms(ttl),   JournalParam::optional(superseding)};
  // A re-run after a lost reply takes a lease under this holder text as its
  // own, as take_lease's does, and writes the marker again.
  return run_statement(S::take_lease_marked, bound,
                       [](PgResult& result) -> JournalResult<std::optional<std::optional<int64_t>>> {
                         if (result.rows() == 0) return std::make_optional(std::optional<int64_t>());
                         auto generation = PgRow(result, 0).integer(0, false);
                         if (!generation) return std::unexpected(std::move(generation.error()));
                         return std::optional<std::optional<int64_t>>(**generation);
                       },
                       S::take_lease_marked_again);
}

JournalResult<std::optional<StepHead>> PostgresJournal::begin_step(std::string_view flow_id, uint64_t seq,
                                                                   std::string_view step_key,
                                                                   const StepRecord& step,
                                                                   const LeaseFence& fence,
                                                                   StepRowVersion* version) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  const auto row = step_params(flow_id, *seq_column, step_key, step);
  const std::array<JournalParam, 12> bound = {row[0], row[1], row[2], row[3], row[4],     row[5],
                                              row[6], row[7], row[8], row[9], fence.holder, fence.generation};
  // A re-run after a lost reply finds the step its first run wrote, as a
  // step found there.
  return run_statement(S::begin_step, bound, [version](PgResult& result) -> JournalResult<std::optional<StepHead>> {
    if (result.rows() == 0) return std::optional<StepHead>();
    const PgRow row(result, 0);
    auto written = row.integer(0, true);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
      if (version != nullptr) version->written = static_cast<uint64_t>(**written);
      return std::optional<StepHead>(StepHead{std::nullopt, FencedWrite::written});
    }
    auto found = keyed_step_from(row, 2);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::optional<StepHead>(StepHead{std::move(*found), FencedWrite::written});
    auto holds = row.integer(1, false);
    if (!holds) return std::unexpected(std::move(holds.error()));
    // The fence holds and nothing was there nor written: a step another
    // session wrote meanwhile, which the caller reads itself.
    if (**holds != 0) return std::optional<StepHead>();
    return std::optional<StepHead>(StepHead{std::nullopt, FencedWrite::lease_lost});
  });
}

JournalResult<void> PostgresJournal::cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) {
  auto done = run_statement(S::cache_put, {key, value, ttl_to_ms(ttl)}, changed_rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

JournalResult<std::optional<JournalBytes>> PostgresJournal::cache_get(std::string_view key) {
  return run_statement(S::cache_get, {key}, first_row(read_cache_value, cache_value_from_row));
}

JournalResult<std::vector<FlowRecord>> PostgresJournal::flows_by_entrypoint(std::string_view entrypoint) {
  return run_statement(S::flows_by_entrypoint, {entrypoint}, all_rows(read_flow_row, flow_record_from_row));
}

JournalResult<std::vector<KeyedStep>> PostgresJournal::steps_for_flow(std::string_view flow_id) {
  return run_statement(S::steps_for_flow, {flow_id}, all_rows(read_keyed_step_row, keyed_step_from_row));
}

}  // namespace varn
