// PostgresJournal: the Journal over a PostgreSQL database, served by a fixed
// pool of eight worker threads, each owning one blocking connection that no
// other thread touches.
//
// An operation prepares its arguments on the calling thread, packages the
// rest as a job that lives in the caller's frame (nothing is copied to the
// heap), gives up what the thread must not wait holding (the interpreter
// lock) before it touches the pool's lock, hands the job to the pool and
// sleeps until a worker has run it. The
// worker's last touch of the job is the wake. Jobs wait in one queue that
// every worker serves, so a job waits only while all eight connections are
// busy; a new job wakes the most recently idle worker, so a lone caller keeps
// one warm connection. Open's own job (the purge) is pinned to a worker.
// A caller that finds a worker idle and no job queued runs its job on its
// own thread with that worker's connection, sparing the two thread
// hand-offs; the worker sleeps meanwhile and serves whatever queued for it
// once the connection is back. Every caller with no blocking hook
// (support/blocking.h: the run time's workers, the lease heartbeat, a C++
// caller) may; a Python thread (whose hook gives up the interpreter lock
// first) only while at most two threads with a hook are inside the module's
// calls: measured, with more of them, running statements on the
// interpreter's threads slowed them all more than the hand-off costs, and
// they hand their jobs over. Either way a job meets the same reconnects,
// deadlines and errors.
//
// Open connects once (the probe), makes what is missing of the schema (an
// existing journal is only read: the catalogue and its store id, no table
// lock), starts the workers one after another, the probe's connection as
// worker 0 (each connects before the next starts), and purges expired cache
// entries on worker 1 (a failed purge is ignored).
//
// A journal is known by what it holds, never by the connection string's
// spelling: the random store id its varn_meta keeps, the database's oid and
// the schema's (postgres_probe.h). Every new connection of a pool, at open
// and at each reconnect, reads that identity before it runs anything; one
// that reaches another store (the database dropped and made again, another
// server at the address) marks the pool lost: every job fails from then on
// with a text that says so, and the process's registry opens a new journal
// in its place for the next caller.
//
// A worker whose connection breaks (server restart, failover, the server
// ending the backend, a reply lost after the statement committed) connects
// anew and runs the job that met the break once more, as a re-run: every
// write is a keyed upsert or a conditional update that recognises its own
// earlier effect (complete_flow_held runs a variant that counts the row it
// left, at the asked status with no holder, as done), so the re-run gives the
// answer the first run earned. A failed reconnect fails the job with the
// connect error; a connection that is missing or broken at the start of a
// job is replaced first.
//
// No operation, open included, waits longer than the calling thread's
// journal wait limit (journal_wait.h; a flow sets its lease): its time in the
// queue, a reconnect and its statement (its send, a large payload included,
// and the wait for its reply) share that deadline. A server that does not
// answer by then fails the operation with a storage error that says what the
// statement may have done: not sent whole (it changed nothing), cancelled on
// the server (asked at the deadline, its answer awaited up to a quarter
// second more; it changed nothing), or, for a write, that its outcome is
// unknown. The worker drops the connection and connects anew for the next
// job. A job still queued at its deadline is withdrawn and never runs; its
// error says that all eight connections were busy.
// A worker that ends (an internal failure while running a job) fails every
// job pinned to it with WorkerGone; the shared queue's jobs go to the others.
//
// One journal, one pool per role and connection security: open_shared
// (shared_postgres_journals.cpp) gives every caller of the process that
// names the same journal, as the same roles and asking for the same TLS and
// authentication parameters, the same journal, however its connection string
// is spelled. A string seen before is served at once, with no connection; a
// new one connects once (the probe) and either adopts the open journal
// (closing the probe) or opens the pool with the probe as worker 0. A URL
// asking for TLS therefore never rides a plain pool. The journal closes when
// its last reference goes; a fork child starts with none shared. The session
// settings a string carries (connect timeout, application name, options) are
// those of the string that opened the pool.
//
// Threads: every operation may be called from any thread, concurrently; a
// caller holds no lock while it waits.
// Destroying the journal closes the workers in index order and joins them;
// it must not run on a worker thread (jobs never hold a journal reference).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_params.h"

namespace varn {

class PgClient;
class PgResult;
enum class PgStatement : uint8_t;

class PostgresJournal final : public Journal {
 public:
  static constexpr std::size_t kWorkers = 8;

  // Opens the pool on the connection string (connect timeout 10 seconds when
  // the string sets none), makes what is missing of the schema and purges
  // expired cache entries. A failed open has stopped every worker it started; no thread or
  // connection is left.
  static JournalResult<std::unique_ptr<PostgresJournal>> open(std::string_view connection_string);

  // The process's journal on the journal the string names, for the string's
  // roles and connection security, opened as open() does when the process
  // has none there yet (or only one that lost its store).
  static JournalResult<std::shared_ptr<PostgresJournal>> open_shared(std::string_view connection_string);

  // A connection of this journal reached another store: every operation
  // fails, and open_shared no longer gives it out.
  bool lost() const;

  PostgresJournal(const PostgresJournal&) = delete;
  PostgresJournal& operator=(const PostgresJournal&) = delete;
  ~PostgresJournal() override;

  JournalResult<std::string> begin_flow(const NewFlow& new_flow) override;
  JournalResult<std::optional<StepRecord>> step_matching(std::string_view flow_id, uint64_t seq,
                                                         std::string_view step_key) override;
  JournalResult<std::optional<KeyedStep>> step_at(std::string_view flow_id, uint64_t seq) override;
  JournalResult<std::optional<FlowRecord>> get_flow(std::string_view flow_id) override;
  JournalResult<void> complete_flow(std::string_view flow_id, FlowStatus status) override;
  JournalResult<bool> complete_flow_held(std::string_view flow_id, FlowStatus status,
                                         const LeaseFence& fence) override;
  JournalResult<std::vector<FlowRecord>> running_flows(bool recoverable) override;
  JournalResult<std::optional<int64_t>> take_lease(std::string_view flow_id, std::string_view holder, Ttl ttl,
                                                   std::optional<int64_t> superseding) override;
  JournalResult<bool> renew_lease(std::string_view flow_id, const LeaseFence& fence, Ttl ttl) override;
  JournalResult<FencedWrite> record_step_fenced(std::string_view flow_id, uint64_t seq, std::string_view step_key,
                                                const StepRecord& step, const LeaseFence& fence,
                                                bool replace_finished, StepRowVersion* version = nullptr) override;
  bool combines_operations() const override { return true; }
  JournalResult<std::optional<FlowEntryRow>> enter_flow_row(const NewFlow& new_flow) override;
  JournalResult<std::optional<std::optional<int64_t>>> take_lease_marked(std::string_view flow_id,
                                                                         std::string_view holder, Ttl ttl,
                                                                         std::optional<int64_t> superseding,
                                                                         std::string_view marker_key,
                                                                         const StepRecord& marker) override;
  JournalResult<std::optional<StepHead>> begin_step(std::string_view flow_id, uint64_t seq,
                                                    std::string_view step_key, const StepRecord& step,
                                                    const LeaseFence& fence, StepRowVersion* version) override;
  JournalResult<void> cache_put(std::string_view key, std::span<const uint8_t> value, Ttl ttl) override;
  JournalResult<std::optional<JournalBytes>> cache_get(std::string_view key) override;
  JournalResult<std::vector<FlowRecord>> flows_by_entrypoint(std::string_view entrypoint) override;
  JournalResult<std::vector<KeyedStep>> steps_for_flow(std::string_view flow_id) override;
  // "postgres:" and the journal's identity: its store id, the database's
  // oid and the schema's.
  std::string store_id() const override { return store_id_; }

 private:
  // The pool, its workers and the job handoff; defined beside the operations.
  class Pool;
  // Destroys a pool (closing and joining its workers) unless the process is
  // ending (support/exit_gate.h): then the workers stay parked and the pool
  // is left to the process's end.
  struct PoolCloser {
    void operator()(Pool* pool) const noexcept;
  };
  using PoolPtr = std::unique_ptr<Pool, PoolCloser>;

 public:
  // A job in the caller's frame: run once on a worker with its connection.
  class Job;

 private:

  PostgresJournal(PoolPtr pool, std::string store_id) noexcept;

  // A first connection, the schema made where missing, and what the journal
  // is (postgres_probe.h).
  struct Probe;
  static JournalResult<Probe> probe(std::string_view connection_string);
  // The pool on the probe's database, the probe's connection as worker 0.
  static JournalResult<std::unique_ptr<PostgresJournal>> open_pool(Probe probe);

  // Runs `body` (PgClient&, PgDeadline, bool again -> JournalResult<R>) on a
  // worker and waits for
  // its result; `worker` pins the job to one worker (open's two jobs).
  template <typename R, typename Body>
  JournalResult<R> run_job(Body&& body, std::optional<std::size_t> worker = std::nullopt);

  // One statement on a worker's connection; `read` (PgResult& ->
  // JournalResult<R>) builds the operation's result there. A re-run after a
  // broken connection runs `again_statement` instead when there is one.
  template <typename Read>
  auto run_statement(PgStatement statement, std::span<const JournalParam> params, Read read,
                     std::optional<PgStatement> again_statement = std::nullopt);
  template <typename Read>
  auto run_statement(PgStatement statement, std::initializer_list<JournalParam> params, Read read,
                     std::optional<PgStatement> again_statement = std::nullopt);

  PoolPtr pool_;
  std::string store_id_;
};

}  // namespace varn
