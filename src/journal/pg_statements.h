// What the PostgreSQL journal sends to the database: the schema text and its
// advisory-lock key, the time fragment every statement reads the server's
// clock with, and the journal's statements with their parameter types.
//
// The tables, columns, value sets and indexes are the SQLite journal's, in
// PostgreSQL's types, and each statement means what the SQLite statement of
// the same operation means, row for row; every time the journal stamps
// itself comes from the server's clock inside the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varn {

// The server's wall clock in whole milliseconds since the Unix epoch.
inline constexpr std::string_view SERVER_NOW_MS = "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT";

// The advisory lock that serialises schema creation across processes: the
// eight ASCII bytes "VARNJRNL" read as a big-endian signed integer.
inline constexpr int64_t SCHEMA_LOCK_KEY = 6215339456955829836;

// What makes a new journal: the five tables, three indexes and the
// schema_version seed row, each statement IF NOT EXISTS (or ON CONFLICT DO
// NOTHING); lines end in CR LF.
extern const std::string_view PG_SCHEMA_SQL;

// One piece of the schema: what the catalogue must hold for it (a relation
// name as the search path resolves it, or "flows.lease_generation" for the
// column a flows table made before it existed lacks) and the text that makes
// it. An open runs only the pieces whose relation or column is missing.
struct PgSchemaPiece {
  std::string_view holds;
  std::string_view sql;
};
// In the order they must be made; PgStatement::schema_catalogue gives bit i
// set when piece i is there.
std::span<const PgSchemaPiece> pg_schema_pieces();

// The statements a PostgreSQL journal connection runs; each is prepared on a
// connection the first time it runs there.
enum class PgStatement : uint8_t {
  begin_flow,
  step_matching,
  step_at,
  get_flow,
  complete_flow,
  running_flows_leased,
  running_flows_recoverable,
  acquire_lease,
  cache_put,
  cache_get,
  flows_by_entrypoint,
  steps_for_flow,
  purge_expired_cache,
  schema_lock,
  schema_unlock,
  complete_flow_held,
  // complete_flow_held run once more after its reply was lost: also a row
  // already at the requested status with no holder (its own earlier effect)
  // counts as done.
  complete_flow_held_again,
  renew_lease,
  record_step_fenced,
  fence_holds,
  // What the journal is, as it says itself: the random store id in its
  // varn_meta, the database's oid and the oid of the schema holding its
  // tables, and the connecting roles; no row when the journal has no store
  // id (yet). Every role that may read varn_meta may run it.
  identity,
  // acquire_lease run once more after its reply was lost: a lease already
  // under this holder text counts as its own earlier effect.
  acquire_lease_again,
  // Which pieces of the schema the catalogue holds, one bit each in
  // pg_schema_pieces() order. Reads the catalogue only: no table lock.
  schema_catalogue,
  // Writes the schema_version and store_id rows where missing ($1 the id).
  store_row,
  // begin_flow, get_flow and step_at of seq 0 in one: the flow's row and,
  // beside it, the step at seq 0 (its columns NULL without one); no row when
  // a flow another session inserted was not yet there when it began.
  enter_flow_row,
  // acquire_lease and, under the lease it took, the attempt marker's write
  // at seq 0 ($1-$10 the step as the steps UPSERT binds it, $11 holder, $12
  // ttl, $13 the superseded generation): the generation, or no row.
  take_lease_marked,
  // take_lease_marked run once more after its reply was lost: a lease under
  // this holder text counts as its own earlier effect.
  take_lease_marked_again,
  // A live step's head ($1-$10 the step to write, $11 holder, $12
  // generation): one row of the written version (NULL when nothing was
  // written), 1 or 0 as the fence holds, and the step found at the seq
  // (keyed, NULL without one).
  begin_step,
};
inline constexpr std::size_t kPgStatementCount = 28;

// Parameter types, as PostgreSQL's type ids.
enum class PgType : unsigned { text = 25, int8 = 20, bytea = 17 };

struct PgStatementText {
  std::string_view name;  // the prepared statement's name on a connection (NUL-terminated)
  std::string_view sql;   // "$1"-style parameters (NUL-terminated)
  std::span<const PgType> params;
  bool writes;  // it changes rows (a cut one's outcome matters)
};

const PgStatementText& pg_statement(PgStatement statement);

}  // namespace varn
