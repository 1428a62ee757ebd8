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
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "journal/journal_wait.h"
#include "journal/pg_client.h"
#include "journal/pg_statements.h"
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

JournalError queue_timeout(std::chrono::milliseconds limit) {
  return JournalError::storage(
      fmt::format("no journal connection was free within {} ms (the server does not answer)", limit.count()));
}

}  // namespace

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

  Job* next = nullptr;     // the worker's queue, under the pool mutex
  bool queued = false;     // in a worker's queue, under the pool mutex
  std::size_t worker = 0;  // the worker it was queued on

 private:
  Run run_;
  void* body_;
  PgDeadline deadline_;
  std::atomic<uint32_t> done_{0};
};

// ---------------------------------------------------------------------------
// The pool

class PostgresJournal::Pool {
 public:
  // The idle list never grows past the workers: reserved here, so a worker
  // going idle never allocates.
  explicit Pool(PgConfig config) : config_(std::move(config)) { idle_.reserve(kWorkers); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { shutdown(); }

  // Starts worker `index` and waits until it has connected (or failed to);
  // with `connected`, the worker takes that connection instead.
  JournalResult<void> start_worker(std::size_t index, std::optional<PgClient> connected = std::nullopt);

  // Queues `job` on the pinned worker, else on the most recently idle one,
  // else on the next in round-robin order. WorkerGone when that worker does
  // not serve (ended, closing, never started); the job then never runs.
  JournalResult<void> dispatch(Job& job, std::optional<std::size_t> pinned);

  // Takes `job` out of its worker's queue if no worker has taken it yet;
  // false when one has (it will finish it).
  bool withdraw(Job& job) noexcept;

  // Closes and joins the workers in index order.
  void shutdown() noexcept;

  void set_next_worker(uint64_t value) noexcept { next_worker_.store(value); }

 private:
  struct Worker {
    std::condition_variable wake;  // a job queued, or closing
    Job* head = nullptr;
    Job* tail = nullptr;
    bool serving = false;  // connected and taking jobs
    bool closing = false;
    bool idle = false;  // listed in idle_
    std::thread thread;
  };

  // What a starting worker reports to open, in open's frame.
  struct Ready {
    std::optional<JournalError> error;
    std::atomic<uint32_t> done{0};
  };

  void worker_main(std::size_t index, Ready& ready, std::optional<PgClient> client) noexcept;
  void serve(std::size_t index, std::optional<PgClient> client) noexcept;
  // Runs one job, connecting first when the connection is missing or broke;
  // the caller is not woken yet. False when an internal failure ends the
  // worker (the job then has no result).
  bool run_one(Job& job, std::optional<PgClient>& client) noexcept;

  void leave_idle(Worker& worker, std::size_t index) {
    if (!worker.idle) return;
    idle_.erase(std::find(idle_.begin(), idle_.end(), index));
    worker.idle = false;
  }

  static Job* pop(Worker& worker) noexcept {
    Job* job = worker.head;
    if (job != nullptr) {
      worker.head = job->next;
      if (worker.head == nullptr) worker.tail = nullptr;
      job->queued = false;
    }
    return job;
  }

  const PgConfig config_;
  std::mutex mutex_;
  std::array<Worker, kWorkers> workers_;
  std::vector<std::size_t> idle_;  // most recently idle last
  std::atomic<uint64_t> next_worker_{0};
};

JournalResult<void> PostgresJournal::Pool::start_worker(std::size_t index, std::optional<PgClient> connected) {
  Ready ready;
  try {
    workers_[index].thread = std::thread([this, index, &ready, client = std::move(connected)]() mutable {
      worker_main(index, ready, std::move(client));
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

void PostgresJournal::Pool::worker_main(std::size_t index, Ready& ready, std::optional<PgClient> client) noexcept {
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  try {
    if (!client) {
      auto connected = PgClient::connect(config_);
      if (!connected) {
        ready.error = std::move(connected.error());
        set_and_wake(ready.done);
        return;
      }
      client.emplace(std::move(*connected));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers_[index].serving = true;
    }
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    ready.error = JournalError::worker_gone();
    set_and_wake(ready.done);
    return;
  }
  set_and_wake(ready.done);  // `ready` is gone from here on
  serve(index, std::move(client));
}

void PostgresJournal::Pool::serve(std::size_t index, std::optional<PgClient> client) noexcept {
  Worker& me = workers_[index];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Job* job = pop(me)) {
      lock.unlock();
      const bool alive = run_one(*job, client);
      lock.lock();
      if (!alive) {
        job->finish();
        break;
      }
      // Idle again before the caller wakes: a caller's next job then finds
      // this worker, its connection warm and its thread often still awake.
      if (me.head == nullptr && !me.closing && !me.idle) {
        idle_.push_back(index);
        me.idle = true;
      }
      lock.unlock();
      job->finish();
      lock.lock();
      continue;
    }
    if (me.closing) break;
    if (!me.idle) {
      idle_.push_back(index);
      me.idle = true;
    }
    me.wake.wait(lock, [&me] { return me.head != nullptr || me.closing; });
    leave_idle(me, index);
  }
  // Only after an internal failure can jobs still be queued: they never run.
  me.serving = false;
  leave_idle(me, index);
  while (Job* job = pop(me)) job->finish();
  lock.unlock();
  client.reset();  // closes the connection
}

bool PostgresJournal::Pool::run_one(Job& job, std::optional<PgClient>& client) noexcept {
  try {
    // A connection that breaks under a job (a server restart, the backend
    // ended, a reply lost after the statement committed) is opened anew and
    // the job runs once more, knowing it is a re-run: the journal's writes
    // are keyed upserts or conditional updates that find their own earlier
    // effect (complete_flow_held takes its variant that does), so the re-run
    // gives the answer the first run earned. A server that did not answer in
    // time is not asked again.
    for (int round = 0; round < 2; ++round) {
      if (std::chrono::steady_clock::now() >= job.deadline()) {
        if (round == 0) job.fail(JournalError::storage("the journal operation waited past its time limit"));
        return true;
      }
      if (!client || client->broken()) {
        client.reset();
        auto fresh = PgClient::connect(config_, job.deadline());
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

bool PostgresJournal::Pool::withdraw(Job& job) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job.queued) return false;
  Worker& worker = workers_[job.worker];
  Job* before = nullptr;
  for (Job* at = worker.head; at != nullptr; before = at, at = at->next) {
    if (at != &job) continue;
    (before != nullptr ? before->next : worker.head) = job.next;
    if (worker.tail == &job) worker.tail = before;
    job.queued = false;
    return true;
  }
  return false;
}

JournalResult<void> PostgresJournal::Pool::dispatch(Job& job, std::optional<std::size_t> pinned) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t index;
  if (pinned) {
    index = *pinned;
  } else if (!idle_.empty()) {
    index = idle_.back();
  } else {
    index = static_cast<std::size_t>(next_worker_.fetch_add(1) % kWorkers);
  }
  Worker& worker = workers_[index];
  if (!worker.serving || worker.closing) return std::unexpected(JournalError::worker_gone());
  leave_idle(worker, index);
  job.next = nullptr;
  job.queued = true;
  job.worker = index;
  if (worker.tail != nullptr) {
    worker.tail->next = &job;
  } else {
    worker.head = &job;
  }
  worker.tail = &job;
  lock.unlock();
  worker.wake.notify_one();
  return {};
}

void PostgresJournal::Pool::shutdown() noexcept {
  for (std::size_t index = 0; index < kWorkers; ++index) {
    Worker& worker = workers_[index];
    if (!worker.thread.joinable()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  // Open's own jobs wait as long as the connect timeout lets them; every
  // other operation no longer than the calling thread's journal wait limit.
  const std::chrono::milliseconds limit = journal_wait_limit();
  const PgDeadline deadline = worker ? PgDeadline::max() : std::chrono::steady_clock::now() + limit;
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
  if (auto sent = pool_->dispatch(job, worker); !sent) return std::unexpected(std::move(sent.error()));
  if (!job.wait_until(deadline)) {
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

// Creates the schema under the advisory lock; the unlock runs whatever the
// batch gave, and its own failure is dropped. A re-run repeats it all (the
// lock went with the broken session; the schema text is idempotent).
JournalResult<void> init_schema(PgClient& client, PgDeadline deadline, bool /*again*/) {
  const std::array<JournalParam, 1> key = {SCHEMA_LOCK_KEY};
  auto locked = client.run(PgStatement::schema_lock, key, deadline);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto created = client.batch(PG_SCHEMA_SQL, deadline);
  (void)client.run(PgStatement::schema_unlock, key, deadline);
  return created;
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

struct PostgresJournal::Probe {
  PgConfig config;
  PgClient client;
  std::string store_id;
  // The store and the connecting roles; none when the server did not say
  // what the store is.
  std::optional<std::string> pool_key;
};

JournalResult<PostgresJournal::Probe> PostgresJournal::probe(std::string_view connection_string) {
  auto config = PgConfig::parse(connection_string);
  if (!config) return std::unexpected(std::move(config.error()));
  before_blocking();  // the connect and the question run on this thread
  auto client = PgClient::connect(*config);
  if (!client) return std::unexpected(std::move(client.error()));
  // A server that cannot answer the question (a refused function, an
  // unexpected column) gets a journal of the string's own; a connection
  // that broke fails the open.
  std::optional<std::string> store;
  std::string roles;
  if (auto identity = client->run(PgStatement::identity, {}); identity && identity->rows() == 1) {
    const PgRow row(*identity, 0);
    auto read_store = row.text(0, true);
    auto read_roles = row.text(1, false);
    if (read_store && read_roles && *read_store) {
      store = std::move(**read_store);
      roles = std::move(**read_roles);
    }
  } else if (!identity && client->broken()) {
    return std::unexpected(std::move(identity.error()));
  }
  Probe probe{std::move(*config), std::move(*client), std::string(), std::nullopt};
  if (store) {
    probe.store_id = "postgres:" + *store;
    probe.pool_key = *store + " as " + roles;
  } else {
    probe.store_id = "postgres-string:" + std::string(connection_string);
  }
  return probe;
}

JournalResult<std::unique_ptr<PostgresJournal>> PostgresJournal::open_pool(Probe probe) {
  PoolPtr pool(new Pool(std::move(probe.config)));
  // One after another: a worker starts only once the previous one connected.
  // A failure destroys the pool, which closes and joins the started ones.
  if (auto started = pool->start_worker(0, std::move(probe.client)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  for (std::size_t index = 1; index < kWorkers; ++index) {
    if (auto started = pool->start_worker(index); !started) return std::unexpected(std::move(started.error()));
  }
  std::unique_ptr<PostgresJournal> journal(new PostgresJournal(std::move(pool), std::move(probe.store_id)));
  auto schema = journal->run_job<void>(init_schema, 0);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // Expired cache entries go at every open; a failed purge never fails it.
  (void)journal->run_job<void>(purge_expired_cache, 1);
  journal->pool_->set_next_worker(2);
  return journal;
}

JournalResult<std::unique_ptr<PostgresJournal>> PostgresJournal::open(std::string_view connection_string) {
  auto probed = probe(connection_string);
  if (!probed) return std::unexpected(std::move(probed.error()));
  return open_pool(std::move(*probed));
}

// ---------------------------------------------------------------------------
// The process's shared journals

namespace {

// Which journal serves a connection string as written, and which serves a
// database under given roles. An entry's `opening` lets one caller at a
// time open what it stands for; the others wait and take the result.
struct SharedJournals {
  struct Slot {
    std::mutex opening;
    std::weak_ptr<PostgresJournal> journal;  // under SharedJournals::mutex
  };
  using Slots = std::map<std::string, std::shared_ptr<Slot>, std::less<>>;

  std::mutex mutex;
  Slots by_string;
  Slots by_pool;

  // The slot of `key`, made when missing; slots nobody uses and whose
  // journal has closed are dropped on the way.
  std::shared_ptr<Slot> slot(Slots& slots, std::string_view key) {
    std::lock_guard lock(mutex);
    for (Slots* each : {&by_string, &by_pool}) {
      std::erase_if(*each, [](const auto& entry) {
        return entry.second.use_count() == 1 && entry.second->journal.expired();
      });
    }
    auto found = slots.find(key);
    if (found == slots.end()) found = slots.emplace(std::string(key), std::make_shared<Slot>()).first;
    return found->second;
  }

  std::shared_ptr<PostgresJournal> journal(Slot& slot) {
    std::lock_guard lock(mutex);
    return slot.journal.lock();
  }

  void set(Slot& slot, const std::shared_ptr<PostgresJournal>& journal) {
    std::lock_guard lock(mutex);
    slot.journal = journal;
  }
};

// Replaced whole in a fork child: the parent's journals, and any lock a
// parent thread held here, stay behind (never released in the child).
SharedJournals* shared_journals = new SharedJournals;

void forget_shared_journals_in_child() noexcept { shared_journals = new SharedJournals; }

const int shared_journals_fork_handler = pthread_atfork(nullptr, nullptr, &forget_shared_journals_in_child);

// Takes a slot's opening lock, giving up what the thread must not wait
// holding (the interpreter lock) when it has to wait.
std::unique_lock<std::mutex> lock_opening(std::mutex& opening) {
  std::unique_lock lock(opening, std::try_to_lock);
  if (!lock.owns_lock()) {
    before_blocking();
    lock.lock();
  }
  return lock;
}

}  // namespace

JournalResult<std::shared_ptr<PostgresJournal>> PostgresJournal::open_shared(std::string_view connection_string) {
  (void)shared_journals_fork_handler;
  SharedJournals& shared = *shared_journals;
  auto by_string = shared.slot(shared.by_string, connection_string);
  if (auto open = shared.journal(*by_string)) return open;
  const auto string_opening = lock_opening(by_string->opening);
  if (auto open = shared.journal(*by_string)) return open;  // another caller opened it meanwhile

  auto probed = probe(connection_string);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (!probed->pool_key) {
    auto opened = open_pool(std::move(*probed));
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::shared_ptr<PostgresJournal> journal(std::move(*opened));
    shared.set(*by_string, journal);
    return journal;
  }
  auto by_pool = shared.slot(shared.by_pool, *probed->pool_key);
  const auto pool_opening = lock_opening(by_pool->opening);
  std::shared_ptr<PostgresJournal> journal = shared.journal(*by_pool);
  if (!journal) {
    auto opened = open_pool(std::move(*probed));
    if (!opened) return std::unexpected(std::move(opened.error()));
    journal = std::shared_ptr<PostgresJournal>(std::move(*opened));
    shared.set(*by_pool, journal);
  }
  // Adopted: the probe's connection closes as it goes.
  shared.set(*by_string, journal);
  return journal;
}

// ---------------------------------------------------------------------------
// The twelve operations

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
                                                               const LeaseFence& fence, bool replace_finished) {
  auto seq_column = seq_to_column(seq);
  if (!seq_column) return std::unexpected(std::move(seq_column.error()));
  const auto base = step_params(flow_id, *seq_column, step_key, step);
  const std::array<JournalParam, 13> params{base[0], base[1], base[2], base[3],     base[4],
                                            base[5], base[6], base[7], base[8],     base[9],
                                            fence.holder, fence.generation, int64_t{replace_finished ? 1 : 0}};
  const std::array<JournalParam, 3> fence_params{flow_id, fence.holder, fence.generation};
  // A re-run after a lost reply finds its own record (running over running)
  // and writes it again, or its own finished record, which stays.
  auto body = [&](PgClient& client, PgDeadline deadline, bool /*again*/) -> JournalResult<FencedWrite> {
    auto written = client.run(S::record_step_fenced, params, deadline);
    if (!written) return std::unexpected(std::move(written.error()));
    if (written->changed() != 0) return FencedWrite::written;
    // Nothing written: which condition refused it, asked anew. When that
    // cannot be asked (a write that came back past its deadline leaves no
    // connection to ask on), the write is refused all the same: a lost lease.
    auto holds = client.run(S::fence_holds, fence_params, deadline);
    if (!holds) return FencedWrite::lease_lost;
    return holds->rows() != 0 ? FencedWrite::finished_kept : FencedWrite::lease_lost;
  };
  return run_job<FencedWrite>(body);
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
