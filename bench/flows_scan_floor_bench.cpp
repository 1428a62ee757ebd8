// The floor of the durable-flow scan (bench/python_flows_scan.py): the
// statements one flow makes on the PostgreSQL journal (its entry, K steps and
// its exit), sent straight through libpq with no Python and no core, by
// min(N, 8) threads that each own a connection and run whole flows one after
// another. The texts are the journal's own (begin, flow read, attempt lookup,
// lease, fenced step write, held completion); the core's pool keeps eight
// connections, so eight is as many as the floor may use.
//
//   flows_scan_floor_bench URL N FLOWS K TAG
//
// Prints one JSON line: flows, wall seconds, flows/s. Not a Google Benchmark
// program: the scan runs it as a process of its own beside each figure.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kNow = "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT";
constexpr const char* kFlowColumns =
    "flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, updated_at";
constexpr int kConnections = 8;

enum Statement { kBegin, kGetFlow, kStepAt, kLease, kFenced, kComplete };

struct Prepared {
  const char* name;
  std::string sql;
  std::vector<Oid> types;
};

std::vector<Prepared> statements() {
  const Oid text = 25, bigint = 20, bytea = 17;
  const std::string now = std::string("WITH t AS (SELECT ") + kNow + " AS now_ms) ";
  return {
      {"b",
       now + "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
             "created_at, updated_at) SELECT $1, $2, $3, $4, 'running', NULL, NULL, t.now_ms, t.now_ms FROM t "
             "ON CONFLICT (flow_id) DO NOTHING",
       {text, text, text, text}},
      {"g", std::string("SELECT ") + kFlowColumns + " FROM flows WHERE flow_id = $1", {text}},
      {"a",
       "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE "
       "flow_id = $1 AND seq = $2",
       {text, bigint}},
      {"l",
       now + ", held AS (SELECT 1 FROM flows WHERE flow_id = $1 FOR UPDATE) UPDATE flows SET lease_holder = $2, "
             "lease_expires = t.now_ms + $3, updated_at = t.now_ms, lease_generation = flows.lease_generation + 1 "
             "FROM t, held WHERE flow_id = $1 AND status = 'running' AND (lease_holder IS NULL OR lease_holder = "
             "$2 OR lease_expires IS NULL OR lease_expires < t.now_ms) RETURNING flows.lease_generation",
       {text, text, bigint}},
      {"f",
       "WITH fence AS (SELECT 1 FROM flows WHERE flow_id = $1 AND status = 'running' AND lease_holder = $11 AND "
       "lease_generation = $12) INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, "
       "error_class, started_at, ended_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 FROM fence ON CONFLICT "
       "(flow_id, seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
       "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = "
       "excluded.error_class, ended_at = excluded.ended_at WHERE $13 <> 0 OR excluded.outcome <> 'running' OR "
       "steps.outcome = 'running'",
       {text, bigint, text, text, bigint, text, bytea, text, bigint, bigint, text, bigint, bigint}},
      {"c",
       now + "UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = NULL FROM "
             "t WHERE flow_id = $1 AND status = 'running' AND lease_holder = $3 AND lease_generation = $4",
       {text, text, text, bigint}},
  };
}

[[noreturn]] void die(const char* what, PGconn* conn) {
  std::fprintf(stderr, "flows_scan_floor_bench: %s: %s\n", what, conn != nullptr ? PQerrorMessage(conn) : "");
  std::exit(2);
}

PGconn* connect_prepared(const char* url, const std::vector<Prepared>& prepared) {
  PGconn* conn = PQconnectdb(url);
  if (PQstatus(conn) != CONNECTION_OK) die("connect", conn);
  for (const Prepared& p : prepared) {
    PGresult* result =
        PQprepare(conn, p.name, p.sql.c_str(), static_cast<int>(p.types.size()), p.types.data());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) die(p.name, conn);
    PQclear(result);
  }
  return conn;
}

// One statement on `conn`: text parameters (nullptr is NULL); gives the first
// column of the first row, or "".
std::string run(PGconn* conn, const std::vector<Prepared>& prepared, Statement statement,
                const std::vector<const char*>& values) {
  PGresult* result = PQexecPrepared(conn, prepared[statement].name, static_cast<int>(values.size()), values.data(),
                                    nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) die(prepared[statement].name, conn);
  std::string first = status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
  PQclear(result);
  return first;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One flow as the flow layer makes it: entry (begin, read, attempt lookup,
// lease, attempt marker), per step (lookup, `running` write; then
// the terminal write), exit (held completion).
void one_flow(PGconn* conn, const std::vector<Prepared>& prepared, const std::string& tag, long index, int steps,
              const std::string& holder) {
  const std::string id = "floor-" + tag + "#" + std::to_string(index) + "#";
  const std::string entry = "floor-" + tag, args = std::to_string(index), now = std::to_string(wall_ms());
  run(conn, prepared, kBegin, {id.c_str(), entry.c_str(), args.c_str(), nullptr});
  run(conn, prepared, kGetFlow, {id.c_str()});
  run(conn, prepared, kStepAt, {id.c_str(), "0"});
  const std::string generation = run(conn, prepared, kLease, {id.c_str(), holder.c_str(), "30000"});
  run(conn, prepared, kFenced,
      {id.c_str(), "0", "flow:attempt", "marker", "1", "ok", nullptr, nullptr, now.c_str(), now.c_str(),
       holder.c_str(), generation.c_str(), "1"});
  // The envelope of the payload 1, as the core writes it.
  const char* payload = "\\x82a6736368656d61ad7661726e2e737465702f7631a77061796c6f616401";
  for (int k = 1; k <= steps; ++k) {
    const std::string seq = std::to_string(k), key = "bench#s" + std::to_string(k - 1);
    run(conn, prepared, kStepAt, {id.c_str(), seq.c_str()});
    run(conn, prepared, kFenced,
        {id.c_str(), seq.c_str(), key.c_str(), "effect", "0", "running", nullptr, nullptr, now.c_str(), nullptr,
         holder.c_str(), generation.c_str(), "0"});
    run(conn, prepared, kFenced,
        {id.c_str(), seq.c_str(), key.c_str(), "effect", "1", "ok", payload, nullptr, now.c_str(), now.c_str(),
         holder.c_str(), generation.c_str(), "0"});
  }
  run(conn, prepared, kComplete, {id.c_str(), "completed", holder.c_str(), generation.c_str()});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: flows_scan_floor_bench URL N FLOWS K TAG\n");
    return 2;
  }
  const char* url = argv[1];
  const int in_flight = std::max(1, std::atoi(argv[2]));
  const long flows = std::atol(argv[3]);
  const int steps = std::atoi(argv[4]);
  const std::string tag = argv[5];
  const std::vector<Prepared> prepared = statements();
  const std::string holder = "floor-" + tag;
  const int threads = std::min(in_flight, kConnections);
  std::vector<PGconn*> conns;
  for (int i = 0; i < threads; ++i) conns.push_back(connect_prepared(url, prepared));

  std::atomic<long> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (long i; (i = next++) < flows;) one_flow(conns[w], prepared, tag, i, steps, holder);
    });
  }
  for (auto& t : workers) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"form\": \"floor\", \"N\": %d, \"flows\": %ld, \"wall\": %f, \"flows_s\": %f}\n", in_flight, flows,
              wall, static_cast<double>(flows) / wall);
  for (PGconn* conn : conns) PQfinish(conn);
  return 0;
}
