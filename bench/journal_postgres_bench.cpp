// PostgreSQL journal throughput against the throwaway server
// (scripts/with-postgres), in steps per second, where a step is written
// twice as the flow layer writes it: first running (an insert), then
// terminal (an update of the same row).
//
// Each figure is printed beside its floors, measured in the same run:
//   floor            the plain steps UPSERT (no lease condition) prepared once
//                    on one libpq connection, binary parameters
//   floor unprepared the same text sent with every call
//   floor rr8        the prepared UPSERT over eight connections in turn
//   bare pool        eight threads with a connection each, jobs handed to
//                    them round-robin, the caller sleeping until done
//   journal fenced   PostgresJournal::record_step_fenced under a lease the
//                    writer took, as the flow layer writes its steps (the
//                    journal's only step write; the terminal write is handed
//                    the row version its running write left, so the flow row
//                    is read again under a lock only when the step's row
//                    changed in between)
// for (a) one calling thread and (b) eight processes writing at once (their
// steps per second added up). Goals: journal within 1.2x of the floor in
// (a), 2x in (b), and within 1.2x of the bare pool. Without a server it
// prints one skip line. Not a Google Benchmark program: (b) forks.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal/pg_statements.h"
#include "journal/postgres_journal.h"

namespace varn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::milliseconds(1500);
constexpr int kProcesses = 8;
const std::string kPayload(64, '\xa5');

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "journal_postgres_bench: %s\n", what.c_str());
  std::exit(1);
}

PGconn* connect(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
  return conn;
}

void exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) die(PQerrorMessage(conn));
  PQclear(res);
}

// The floor's statement: a step written with no condition at all.
constexpr const char* kUpsertSql =
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (flow_id, seq) DO UPDATE SET step_key = "
    "excluded.step_key, kind = excluded.kind, attempt = excluded.attempt, outcome = excluded.outcome, payload = "
    "excluded.payload, error_class = excluded.error_class, ended_at = excluded.ended_at";
constexpr std::array<PgType, 10> kUpsertTypes = {PgType::text, PgType::int8, PgType::text,  PgType::text,
                                                 PgType::int8, PgType::text, PgType::bytea, PgType::text,
                                                 PgType::int8, PgType::int8};

// One write of step `seq` of `flow`, running or terminal, with the plain
// UPSERT and binary parameters; prepared or sent as text.
class Writer {
 public:
  Writer(PGconn* conn, bool prepared) : conn_(conn), prepared_(prepared) {
    for (std::size_t i = 0; i < 10; ++i) types_[i] = static_cast<Oid>(kUpsertTypes[i]);
    if (prepared_) {
      PGresult* res = PQprepare(conn_, "bench_upsert", kUpsertSql, 10, types_.data());
      if (PQresultStatus(res) != PGRES_COMMAND_OK) die(PQerrorMessage(conn_));
      PQclear(res);
    }
  }

  void write(const std::string& flow, int64_t seq, bool terminal) {
    std::array<char, 8> seq_be = be(seq), attempt_be = be(terminal ? 1 : 0), started_be = be(seq),
                        ended_be = be(seq + 3);
    const char* values[10] = {flow.data(), seq_be.data(), "api#h", "effect", attempt_be.data(),
                              terminal ? "ok" : "running", terminal ? kPayload.data() : nullptr, nullptr,
                              started_be.data(), terminal ? ended_be.data() : nullptr};
    const int lengths[10] = {static_cast<int>(flow.size()), 8, 5, 6, 8, terminal ? 2 : 7,
                             static_cast<int>(kPayload.size()), 0, 8, 8};
    const int formats[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    PGresult* res = prepared_ ? PQexecPrepared(conn_, "bench_upsert", 10, values, lengths, formats, 1)
                              : PQexecParams(conn_, kUpsertSql, 10, types_.data(), values, lengths, formats, 1);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) die(PQerrorMessage(conn_));
    PQclear(res);
  }

 private:
  static std::array<char, 8> be(int64_t v) {
    std::array<char, 8> out{};
    auto u = static_cast<uint64_t>(v);
    for (int i = 7; i >= 0; --i, u >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    return out;
  }

  PGconn* conn_;
  bool prepared_;
  std::array<Oid, 10> types_{};
};

// Writes steps until the time is up; gives the number of steps written.
long run_steps(const std::function<void(int64_t seq, bool terminal)>& write) {
  long steps = 0;
  const auto end = Clock::now() + kRun;
  for (int64_t seq = 0; Clock::now() < end; ++seq) {
    write(seq, false);
    write(seq, true);
    ++steps;
  }
  return steps;
}

// The bare model of the pool: eight threads with a connection each, a job
// handed to the next one in turn, the caller sleeping until it is done.
class BarePool {
 public:
  explicit BarePool(const std::string& url) {
    for (auto& worker : workers_) {
      worker.conn = connect(url);
      worker.writer = std::make_unique<Writer>(worker.conn, true);
      worker.thread = std::thread([&worker] { worker.serve(); });
    }
  }
  ~BarePool() {
    for (auto& worker : workers_) {
      {
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.closing = true;
      }
      worker.wake.notify_one();
      worker.thread.join();
      PQfinish(worker.conn);
    }
  }

  void write(const std::string& flow, int64_t seq, bool terminal) {
    Worker& worker = workers_[next_++ % workers_.size()];
    Job job{&flow, seq, terminal};
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.job = &job;
    }
    worker.wake.notify_one();
    job.done.wait(0);
  }

 private:
  struct Job {
    const std::string* flow;
    int64_t seq;
    bool terminal;
    std::atomic<uint32_t> done{0};
  };
  struct Worker {
    PGconn* conn = nullptr;
    std::unique_ptr<Writer> writer;
    std::mutex mutex;
    std::condition_variable wake;
    Job* job = nullptr;
    bool closing = false;
    std::thread thread;

    void serve() {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        wake.wait(lock, [this] { return job != nullptr || closing; });
        if (job == nullptr) return;
        Job* mine = std::exchange(job, nullptr);
        lock.unlock();
        writer->write(*mine->flow, mine->seq, mine->terminal);
        mine->done.store(1);
        mine->done.notify_one();
        lock.lock();
      }
    }
  };
  std::array<Worker, 8> workers_;
  std::size_t next_ = 0;
};

enum Kind { kFloor, kUnprepared, kRoundRobin, kBarePool, kJournalFenced, kKinds };
const char* const kNames[kKinds] = {"floor", "floor unprepared", "floor rr8", "bare pool", "journal fenced"};

// One measurement of `kind` by one caller, on flow `flow` (which exists).
long measure(Kind kind, const std::string& url, const std::string& flow) {
  switch (kind) {
    case kFloor:
    case kUnprepared: {
      PGconn* conn = connect(url);
      Writer writer(conn, kind == kFloor);
      const long steps = run_steps([&](int64_t seq, bool t) { writer.write(flow, seq, t); });
      PQfinish(conn);
      return steps;
    }
    case kRoundRobin: {
      std::vector<PGconn*> conns;
      std::vector<std::unique_ptr<Writer>> writers;
      for (int i = 0; i < 8; ++i) {
        conns.push_back(connect(url));
        writers.push_back(std::make_unique<Writer>(conns.back(), true));
      }
      std::size_t next = 0;
      const long steps = run_steps([&](int64_t seq, bool t) { writers[next++ % 8]->write(flow, seq, t); });
      for (PGconn* conn : conns) PQfinish(conn);
      return steps;
    }
    case kBarePool: {
      BarePool pool(url);
      return run_steps([&](int64_t seq, bool t) { pool.write(flow, seq, t); });
    }
    case kJournalFenced: {
      auto journal = PostgresJournal::open(url);
      if (!journal) die(journal.error().message());
      auto taken = (*journal)->take_lease(flow, "bench", Ttl::from_ms(600'000), std::nullopt);
      if (!taken) die(taken.error().message());
      if (!*taken) die("take_lease: refused");
      const LeaseFence fence{"bench", **taken};
      const std::string payload = kPayload;
      const JournalBytes bytes(payload.begin(), payload.end());
      StepRowVersion version;
      return run_steps([&](int64_t seq, bool t) {
        StepRecord step{StepKind::effect, t ? 1u : 0u, t ? StepOutcome::ok : StepOutcome::running,
                        t ? std::optional<JournalBytes>(bytes) : std::nullopt, std::nullopt, seq,
                        t ? std::optional<int64_t>(seq + 3) : std::nullopt};
        if (!t) version = {};
        auto written =
            (*journal)->record_step_fenced(flow, static_cast<uint64_t>(seq), "api#h", step, fence, false, &version);
        if (!written) die(written.error().message());
        if (*written != FencedWrite::written) die("record_step_fenced: refused");
      });
    }
    default:
      return 0;
  }
}

// Eight processes measure `kind` at once; their steps per second added up.
double measure_processes(Kind kind, const std::string& url, int round) {
  std::vector<std::pair<pid_t, int>> children;
  int go[2];
  if (pipe(go) != 0) die("pipe");
  for (int p = 0; p < kProcesses; ++p) {
    int out[2];
    if (pipe(out) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(go[1]);
      close(out[0]);
      char byte;
      while (read(go[0], &byte, 1) > 0) {
      }
      const std::string flow = "b" + std::to_string(round) + "-" + std::to_string(kind) + "-" + std::to_string(p);
      const long steps = measure(kind, url, flow);
      if (write(out[1], &steps, sizeof steps) != sizeof steps) _exit(1);
      _exit(0);
    }
    close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  close(go[0]);
  close(go[1]);
  long total = 0;
  for (auto [pid, fd] : children) {
    long steps = 0;
    if (read(fd, &steps, sizeof steps) != sizeof steps) die("a child failed");
    close(fd);
    waitpid(pid, nullptr, 0);
    total += steps;
  }
  return static_cast<double>(total) / std::chrono::duration<double>(kRun).count();
}

void report(const char* label, const std::array<double, kKinds>& rates, double floor_goal) {
  for (int k = 0; k < kKinds; ++k) {
    std::printf("%s %-17s %9.0f steps/s", label, kNames[k], rates[static_cast<std::size_t>(k)]);
    if (k != kFloor) std::printf("   floor/this %.2fx", rates[kFloor] / rates[static_cast<std::size_t>(k)]);
    if (k == kJournalFenced) {
      std::printf("   (goal <= %.1fx)   bare pool/journal %.2fx (goal <= 1.2x)", floor_goal,
                  rates[kBarePool] / rates[static_cast<std::size_t>(k)]);
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace varn

int main() {
  using namespace varn;
  const char* server = std::getenv("VARN_TEST_POSTGRES_URL");
  if (server == nullptr || *server == '\0') {
    std::printf("journal_postgres_bench: skipped (no PostgreSQL server; run under scripts/with-postgres)\n");
    return 0;
  }
  // A database of its own, with the journal's schema and one flow per writer.
  const std::string server_url = server;
  const std::string database = "varn_bench_" + std::to_string(std::random_device()());
  const std::size_t slash = server_url.find('/', server_url.find("://") + 3);
  const std::string url = server_url.substr(0, slash) + "/" + database;
  {
    PGconn* admin = connect(server_url);
    exec(admin, "CREATE DATABASE " + database);
    PQfinish(admin);
    auto journal = PostgresJournal::open(url);
    if (!journal) die(journal.error().message());
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < kKinds; ++k) {
        for (int p = 0; p < kProcesses; ++p) {
          const std::string flow = "b" + std::to_string(round) + "-" + std::to_string(k) + "-" + std::to_string(p);
          if (!(*journal)->begin_flow(NewFlow{flow, "bench:main", "args", std::nullopt})) die("begin_flow");
        }
      }
    }
  }

  // (b) first: fork while this process runs no thread of its own.
  std::array<double, kKinds> many{};
  for (int k = 0; k < kKinds; ++k) many[static_cast<std::size_t>(k)] = measure_processes(static_cast<Kind>(k), url, 1);
  std::array<double, kKinds> one{};
  for (int k = 0; k < kKinds; ++k) {
    const std::string flow = "b0-" + std::to_string(k) + "-0";
    one[static_cast<std::size_t>(k)] =
        static_cast<double>(measure(static_cast<Kind>(k), url, flow)) / std::chrono::duration<double>(kRun).count();
  }
  report("(a) one thread     ", one, 1.2);
  report("(b) eight processes", many, 2.0);

  PGconn* admin = connect(server_url);
  exec(admin, "DROP DATABASE " + database + " WITH (FORCE)");
  PQfinish(admin);
  return 0;
}
