#include "journal/pg_statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "journal/journal_params.h"

namespace varn {

// Each piece of the schema is kept as one literal, line by line, so the CR LF
// ends are visible here; PG_SCHEMA_SQL is the comment header and the pieces
// that make a new journal, in order.
namespace {

constexpr std::string_view kSchemaHeader =
    "-- varn journal schema, version 1, for PostgreSQL.\r\n"
    "-- It mirrors the SQLite journal schema: the same tables, columns, NOT NULL,\r\n"
    "-- keys, defaults and CHECK sets, in PostgreSQL's dialect (BIGINT for\r\n"
    "-- INTEGER, BYTEA for BLOB, BIGSERIAL for the outbox id, no WITHOUT ROWID).\r\n"
    "-- Every timestamp is a BIGINT count of milliseconds since the Unix epoch;\r\n"
    "-- the journal stamps flows, leases and cache entries with the server's clock.\r\n"
    "-- An open reads the catalogue first and runs, under an advisory lock, only\r\n"
    "-- the pieces that are missing, so opening an existing journal takes no lock\r\n"
    "-- on its tables; each piece says IF NOT EXISTS all the same. A journal is\r\n"
    "-- known by the store_id in varn_meta, whatever connection string reaches it.\r\n"
    "\r\n";

constexpr std::string_view kMetaTable =
    "-- Key-value facts about the database: schema_version '1', and store_id,\r\n"
    "-- the random identity of this journal (written with the first open).\r\n"
    "CREATE TABLE IF NOT EXISTS varn_meta (\r\n"
    "    key TEXT PRIMARY KEY,\r\n"
    "    value TEXT NOT NULL\r\n"
    ");\r\n"
    "INSERT INTO varn_meta (key, value) VALUES ('schema_version', '1')\r\n"
    "    ON CONFLICT (key) DO NOTHING;\r\n"
    "\r\n";

constexpr std::string_view kFlowsTable =
    "-- One row per flow execution. flow_id joins the entry point, the argument\r\n"
    "-- hash and the explicit key. code_hash may be NULL and is compared during\r\n"
    "-- replay. lease_holder names the holder; the lease columns are NULL while\r\n"
    "-- the flow is unleased. Every acquisition of the lease advances\r\n"
    "-- lease_generation, and each write of a holder names it.\r\n"
    "CREATE TABLE IF NOT EXISTS flows (\r\n"
    "    flow_id TEXT PRIMARY KEY,\r\n"
    "    entrypoint TEXT NOT NULL,\r\n"
    "    args_hash TEXT NOT NULL,\r\n"
    "    code_hash TEXT,\r\n"
    "    status TEXT NOT NULL CHECK (status IN ('running','completed','failed','dead')),\r\n"
    "    lease_holder TEXT,\r\n"
    "    lease_expires BIGINT,\r\n"
    "    created_at BIGINT NOT NULL,\r\n"
    "    updated_at BIGINT NOT NULL,\r\n"
    "    lease_generation BIGINT NOT NULL DEFAULT 0\r\n"
    ");\r\n";

constexpr std::string_view kFlowsIndex =
    "-- The recovery scan of running flows by lease expiry.\r\n"
    "CREATE INDEX IF NOT EXISTS flows_incomplete ON flows (status, lease_expires);\r\n"
    "\r\n";

constexpr std::string_view kStepsTable =
    "-- One row per journaled step. seq is the execution order within the flow;\r\n"
    "-- replay compares the step_key recorded at a seq with the one the code\r\n"
    "-- produces. payload is the step's bytes, NULL when none; error_class is set\r\n"
    "-- when outcome is 'error'; ended_at is NULL while the step runs.\r\n"
    "-- attempt counts the attempts the step consumed.\r\n"
    "CREATE TABLE IF NOT EXISTS steps (\r\n"
    "    flow_id TEXT NOT NULL REFERENCES flows (flow_id),\r\n"
    "    seq BIGINT NOT NULL,\r\n"
    "    step_key TEXT NOT NULL,\r\n"
    "    kind TEXT NOT NULL CHECK (kind IN ('effect','time','random','subprocess','marker')),\r\n"
    "    attempt BIGINT NOT NULL DEFAULT 1,\r\n"
    "    outcome TEXT NOT NULL CHECK (outcome IN ('ok','error','running')),\r\n"
    "    payload BYTEA,\r\n"
    "    error_class TEXT,\r\n"
    "    started_at BIGINT NOT NULL,\r\n"
    "    ended_at BIGINT,\r\n"
    "    PRIMARY KEY (flow_id, seq)\r\n"
    ");\r\n";

constexpr std::string_view kStepsIndex =
    "CREATE INDEX IF NOT EXISTS steps_by_key ON steps (flow_id, step_key);\r\n"
    "\r\n";

constexpr std::string_view kCacheTable =
    "-- The persistent response cache. key is the target, \"#\", and the argument\r\n"
    "-- hash; value is the cached payload envelope; an entry is served only while\r\n"
    "-- the server's now is earlier than expires_at, and expired entries are\r\n"
    "-- purged when a journal opens.\r\n"
    "CREATE TABLE IF NOT EXISTS cache (\r\n"
    "    key TEXT PRIMARY KEY,\r\n"
    "    value BYTEA NOT NULL,\r\n"
    "    expires_at BIGINT NOT NULL\r\n"
    ");\r\n";

constexpr std::string_view kCacheIndex =
    "CREATE INDEX IF NOT EXISTS cache_expiry ON cache (expires_at);\r\n"
    "\r\n";

constexpr std::string_view kOutboxTable =
    "-- Reserved: created with the rest so that the layout stays fixed; nothing\r\n"
    "-- reads or writes it yet.\r\n"
    "CREATE TABLE IF NOT EXISTS outbox (\r\n"
    "    id BIGSERIAL PRIMARY KEY,\r\n"
    "    flow_id TEXT REFERENCES flows (flow_id),\r\n"
    "    destination TEXT NOT NULL,\r\n"
    "    payload BYTEA NOT NULL,\r\n"
    "    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','sent','failed'))\r\n"
    ");\r\n";

// A flows table made before the lease generation existed gets the column.
constexpr std::string_view kLeaseGenerationColumn =
    "ALTER TABLE flows ADD COLUMN IF NOT EXISTS lease_generation BIGINT NOT NULL DEFAULT 0;\r\n";

constexpr std::array<PgSchemaPiece, 9> kSchemaPieces = {{
    {"varn_meta", kMetaTable},
    {"flows", kFlowsTable},
    {"flows_incomplete", kFlowsIndex},
    {"steps", kStepsTable},
    {"steps_by_key", kStepsIndex},
    {"cache", kCacheTable},
    {"cache_expiry", kCacheIndex},
    {"outbox", kOutboxTable},
    {"flows.lease_generation", kLeaseGenerationColumn},
}};

std::string whole_schema() {
  std::string text(kSchemaHeader);
  // The column is part of a new flows table: the last piece is for older ones.
  for (std::size_t i = 0; i + 1 < kSchemaPieces.size(); ++i) text += kSchemaPieces[i].sql;
  return text;
}

}  // namespace

std::span<const PgSchemaPiece> pg_schema_pieces() { return kSchemaPieces; }

const std::string_view PG_SCHEMA_SQL = [] {
  static const std::string text = whole_schema();
  return std::string_view(text);
}();

namespace {

using T = PgType;

constexpr std::array<PgType, 4> kBeginFlow = {T::text, T::text, T::text, T::text};
constexpr std::array<PgType, 3> kFlowSeqKey = {T::text, T::int8, T::text};
constexpr std::array<PgType, 2> kFlowSeq = {T::text, T::int8};
constexpr std::array<PgType, 1> kOneText = {T::text};
constexpr std::array<PgType, 2> kTwoTexts = {T::text, T::text};
constexpr std::array<PgType, 4> kLease = {T::text, T::text, T::int8, T::int8};
constexpr std::array<PgType, 3> kCachePut = {T::text, T::bytea, T::int8};
constexpr std::array<PgType, 1> kOneInt8 = {T::int8};
constexpr std::array<PgType, 4> kHeldFence = {T::text, T::text, T::text, T::int8};
constexpr std::array<PgType, 3> kFence = {T::text, T::text, T::int8};
constexpr std::array<PgType, 4> kRenew = {T::text, T::text, T::int8, T::int8};
constexpr std::array<PgType, 13> kMarkedLease = {T::text, T::int8, T::text, T::text, T::int8, T::text, T::bytea,
                                                 T::text, T::int8, T::int8, T::text, T::int8, T::int8};
constexpr std::array<PgType, 12> kStepHead = {T::text, T::int8, T::text, T::text, T::int8, T::text,
                                              T::bytea, T::text, T::int8, T::int8, T::text, T::int8};
constexpr std::array<PgType, 14> kFencedStep = {T::text, T::int8, T::text, T::text, T::int8, T::text, T::bytea,
                                                T::text, T::int8, T::int8, T::text, T::int8, T::int8, T::int8};

// A step written only while the flow runs under the writer's fence ($11
// holder, $12 generation), and never over a finished record unless $13 is
// not 0. A new step is written when the fence holds in the statement's
// snapshot (its foreign-key check then holds the flow's row FOR KEY SHARE,
// which a takeover's FOR UPDATE waits for). A write over an existing step
// may first wait for another transaction on that step's row: there the fence
// is read again once the row is this write's, from the flow's row as it
// stands then, locked FOR SHARE (which waits for any change of the row in
// flight and reads its latest version; FOR KEY SHARE would lock the version
// the statement began with when only non-key columns changed since). That
// re-read is skipped where the row is still the version $14 names, the one
// the writer's own earlier write of the step left: nobody wrote the row since
// (a transaction that only locked it leaves its version), so it is still the
// writer's `running` record and a takeover since has not run the step. The
// written row's version (the writing transaction's id) is returned.
std::string fenced_step() {
  const std::string fence =
      "SELECT 1 FROM flows WHERE flow_id = $1 AND status = 'running' AND lease_holder = $11 AND lease_generation = "
      "$12";
  return fmt::format(
      "WITH fence AS ({0}) INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
      "started_at, ended_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 FROM fence ON CONFLICT (flow_id, seq) DO "
      "UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = excluded.attempt, outcome = "
      "excluded.outcome, payload = excluded.payload, error_class = excluded.error_class, ended_at = excluded.ended_at "
      "WHERE ($13 <> 0 OR steps.outcome = 'running') AND (steps.xmin = $14::text::xid OR EXISTS ({0} FOR SHARE)) "
      "RETURNING steps.xmin::text::bigint",
      fence);
}

// Takes the lease of a running flow that is free, expired, or held under
// this holder text by the generation $4 names. The row is locked FOR UPDATE
// first: that waits for every step write in flight (a new step's
// foreign-key check holds the row FOR KEY SHARE, which an UPDATE of other
// columns would not wait for; a write over a step, FOR SHARE).
std::string take_lease(std::string_view own_lease) {
  return fmt::format(
      "WITH t AS (SELECT {} AS now_ms), held AS (SELECT 1 FROM flows WHERE flow_id = $1 FOR UPDATE) UPDATE flows SET "
      "lease_holder = $2, lease_expires = t.now_ms + $3, updated_at = t.now_ms, lease_generation = "
      "flows.lease_generation + 1 FROM t, held WHERE flow_id = $1 AND status = 'running' AND (lease_holder IS NULL "
      "OR lease_expires IS NULL OR lease_expires < t.now_ms OR {}) RETURNING flows.lease_generation",
      SERVER_NOW_MS, own_lease);
}

// take_lease's update with the attempt marker's write under the lease it
// took. The marker's UPSERT needs no fence of its own: the flow's row stays
// locked by this statement's update to its end.
std::string take_lease_marked(std::string_view own_lease) {
  return fmt::format(
      "WITH t AS (SELECT {} AS now_ms), held AS (SELECT 1 FROM flows WHERE flow_id = $1 FOR UPDATE), lease AS "
      "(UPDATE flows SET lease_holder = $11, lease_expires = t.now_ms + $12, updated_at = t.now_ms, "
      "lease_generation = flows.lease_generation + 1 FROM t, held WHERE flow_id = $1 AND status = 'running' AND "
      "(lease_holder IS NULL OR lease_expires IS NULL OR lease_expires < t.now_ms OR {}) RETURNING "
      "flows.lease_generation), marker AS (INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, "
      "payload, error_class, started_at, ended_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 FROM lease ON "
      "CONFLICT (flow_id, seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
      "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = excluded.error_class, "
      "ended_at = excluded.ended_at RETURNING 1) SELECT lease_generation FROM lease",
      SERVER_NOW_MS, own_lease);
}

// The step found at the seq, or the given step written there as the fenced
// write writes a new step (the fence read in the statement's snapshot; the
// foreign-key check then holds the flow's row FOR KEY SHARE). A step another
// session inserted after the statement began is neither found nor replaced:
// nothing written and no step, with the fence holding.
std::string begin_step() {
  return "WITH fence AS (SELECT 1 FROM flows WHERE flow_id = $1 AND status = 'running' AND lease_holder = $11 AND "
         "lease_generation = $12), found AS (SELECT step_key, kind, attempt, outcome, payload, error_class, "
         "started_at, ended_at FROM steps WHERE flow_id = $1 AND seq = $2), written AS (INSERT INTO steps (flow_id, "
         "seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at) SELECT $1, $2, $3, $4, "
         "$5, $6, $7, $8, $9, $10 FROM fence WHERE NOT EXISTS (SELECT 1 FROM found) ON CONFLICT (flow_id, seq) DO "
         "NOTHING RETURNING steps.xmin::text::bigint AS version) SELECT (SELECT version FROM written), (CASE WHEN "
         "EXISTS (SELECT 1 FROM fence) THEN 1 ELSE 0 END)::bigint, found.* FROM (SELECT 1) AS one LEFT JOIN found "
         "ON true";
}

// One bigint: bit i set when pg_schema_pieces()[i] is in the catalogue
// (to_regclass looks a name up without locking the relation).
std::string schema_catalogue() {
  std::string sql = "SELECT (0";
  const auto pieces = pg_schema_pieces();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view holds = pieces[i].holds;
    const std::size_t dot = holds.find('.');
    const std::string present =
        dot == std::string_view::npos
            ? fmt::format("to_regclass('{}') IS NOT NULL", holds)
            : fmt::format("EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('{}') AND attname = '{}' "
                          "AND NOT attisdropped)",
                          holds.substr(0, dot), holds.substr(dot + 1));
    sql += fmt::format(" | (CASE WHEN {} THEN {} ELSE 0 END)", present, uint64_t{1} << i);
  }
  return sql + ")::bigint";
}

std::string with_now(std::string_view tail) { return fmt::format("WITH t AS (SELECT {} AS now_ms) {}", SERVER_NOW_MS, tail); }

struct Texts {
  std::array<std::string, kPgStatementCount> sql;
  std::array<PgStatementText, kPgStatementCount> statements;

  Texts() {
    const std::string steps_columns =
        "kind, attempt, outcome, payload, error_class, started_at, ended_at FROM steps WHERE flow_id = $1";
    sql = {
        with_now("INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
                 "created_at, updated_at) SELECT $1, $2, $3, $4, 'running', NULL, NULL, t.now_ms, t.now_ms FROM t ON "
                 "CONFLICT (flow_id) DO NOTHING"),
        "SELECT " + steps_columns + " AND seq = $2 AND step_key = $3",
        "SELECT step_key, " + steps_columns + " AND seq = $2",
        fmt::format("SELECT {} FROM flows WHERE flow_id = $1", FLOW_COLUMNS),
        // Running only from failed: a reset never clears a lease another entry took.
        with_now("UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = NULL "
                 "FROM t WHERE flow_id = $1 AND status != 'completed' AND ($2 <> 'running' OR status = 'failed')"),
        fmt::format("SELECT {} FROM flows WHERE status = 'running' AND lease_expires IS NOT NULL AND lease_expires "
                    ">= {} ORDER BY flow_id",
                    FLOW_COLUMNS, SERVER_NOW_MS),
        fmt::format("SELECT {} FROM flows WHERE status = 'running' AND (lease_expires IS NULL OR lease_expires < "
                    "{}) ORDER BY flow_id",
                    FLOW_COLUMNS, SERVER_NOW_MS),
        take_lease("(lease_holder = $2 AND lease_generation = $4)"),
        with_now("INSERT INTO cache (key, value, expires_at) SELECT $1, $2, t.now_ms + $3 FROM t ON CONFLICT (key) "
                 "DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at"),
        fmt::format("SELECT value FROM cache WHERE key = $1 AND expires_at > {}", SERVER_NOW_MS),
        fmt::format("SELECT {} FROM flows WHERE entrypoint = $1 ORDER BY created_at", FLOW_COLUMNS),
        "SELECT step_key, " + steps_columns + " ORDER BY seq",
        // Rows another session holds are left for a later open: the purge
        // never waits on a row lock.
        fmt::format("DELETE FROM cache WHERE key IN (SELECT key FROM cache WHERE expires_at <= {} FOR UPDATE SKIP "
                    "LOCKED)",
                    SERVER_NOW_MS),
        "SELECT pg_advisory_lock($1)",
        "SELECT pg_advisory_unlock($1)",
        with_now("UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = NULL "
                 "FROM t WHERE flow_id = $1 AND status = 'running' AND lease_holder = $3 AND lease_generation = $4"),
        with_now("UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = NULL "
                 "FROM t WHERE flow_id = $1 AND lease_generation = $4 AND ((status = 'running' AND lease_holder = "
                 "$3) OR (status = $2 AND lease_holder IS NULL))"),
        with_now("UPDATE flows SET lease_expires = t.now_ms + $4, updated_at = t.now_ms FROM t WHERE flow_id = $1 "
                 "AND status = 'running' AND lease_holder = $2 AND lease_generation = $3"),
        fenced_step(),
        "SELECT 1 FROM flows WHERE flow_id = $1 AND status = 'running' AND lease_holder = $2 AND lease_generation = "
        "$3",
        "SELECT m.value || '/' || d.oid::text || '/' || c.relnamespace::text, session_user::text || '/' || "
        "current_user::text FROM varn_meta m, pg_database d, pg_class c WHERE m.key = 'store_id' AND d.datname = "
        "current_database() AND c.oid = to_regclass('varn_meta')",
        take_lease("lease_holder = $2"),
        schema_catalogue(),
        "INSERT INTO varn_meta (key, value) VALUES ('schema_version', '1'), ('store_id', $1) ON CONFLICT (key) DO "
        "NOTHING",
        fmt::format("WITH t AS (SELECT {0} AS now_ms), inserted AS (INSERT INTO flows (flow_id, entrypoint, "
                    "args_hash, code_hash, status, lease_holder, lease_expires, created_at, updated_at) SELECT $1, $2, "
                    "$3, $4, 'running', NULL, NULL, t.now_ms, t.now_ms FROM t ON CONFLICT (flow_id) DO NOTHING "
                    "RETURNING {1}), flow AS (SELECT {1} FROM inserted UNION ALL SELECT {1} FROM flows WHERE flow_id "
                    "= $1) SELECT flow.*, s.step_key, s.kind, s.attempt, s.outcome, s.payload, s.error_class, "
                    "s.started_at, s.ended_at FROM flow LEFT JOIN steps s ON s.flow_id = $1 AND s.seq = 0",
                    SERVER_NOW_MS, FLOW_COLUMNS),
        take_lease_marked("(lease_holder = $11 AND lease_generation = $13)"),
        take_lease_marked("lease_holder = $11"),
        begin_step(),
    };
    const std::array<std::span<const PgType>, kPgStatementCount> params = {
        kBeginFlow, kFlowSeqKey, kFlowSeq, kOneText,   kTwoTexts,   {},     {},     kLease,
        kCachePut,  kOneText,    kOneText, kOneText,   {},          kOneInt8, kOneInt8, kHeldFence,
        kHeldFence, kRenew,      kFencedStep, kFence,  {},     kLease,  {},     kOneText,
        kBeginFlow, kMarkedLease, kMarkedLease, kStepHead,
    };
    static constexpr std::array<std::string_view, kPgStatementCount> kNames = {
        "varn_begin_flow",    "varn_step_matching", "varn_step_at",
        "varn_get_flow",      "varn_complete_flow", "varn_running_leased", "varn_running_recoverable",
        "varn_acquire_lease", "varn_cache_put",     "varn_cache_get",     "varn_flows_by_entrypoint",
        "varn_steps_for_flow", "varn_purge_cache",  "varn_schema_lock",   "varn_schema_unlock",
        "varn_complete_flow_held", "varn_complete_flow_held_again", "varn_renew_lease",
        "varn_record_step_fenced", "varn_fence_holds", "varn_identity", "varn_acquire_lease_again",
        "varn_schema_catalogue", "varn_store_row", "varn_enter_flow_row", "varn_take_lease_marked",
        "varn_take_lease_marked_again", "varn_begin_step",
    };
    using S = PgStatement;
    static constexpr std::array<PgStatement, 15> kWrites = {
        S::begin_flow,          S::acquire_lease_again, S::complete_flow,
        S::acquire_lease,       S::cache_put,          S::purge_expired_cache,
        S::complete_flow_held,  S::complete_flow_held_again, S::renew_lease,
        S::record_step_fenced,  S::store_row,          S::enter_flow_row,
        S::take_lease_marked,   S::take_lease_marked_again, S::begin_step,
    };
    for (std::size_t i = 0; i < kPgStatementCount; ++i) {
      const bool writes = std::find(kWrites.begin(), kWrites.end(), static_cast<PgStatement>(i)) != kWrites.end();
      statements[i] = {kNames[i], sql[i], params[i], writes};
    }
  }
};

}  // namespace

const PgStatementText& pg_statement(PgStatement statement) {
  // Never destroyed: jobs may still run on a worker while the process exits.
  static const Texts& texts = *new Texts;
  return texts.statements[static_cast<std::size_t>(statement)];
}

}  // namespace varn
