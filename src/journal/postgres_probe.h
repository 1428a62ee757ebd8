// What opening a PostgreSQL journal learns on its first connection, shared by
// the journal's pool (postgres_journal.cpp) and the process's registry of
// shared journals (shared_postgres_journals.cpp). Internal to the journal.
//
// A journal is known by what it holds: the random store id written into its
// varn_meta when it was made (added to an older journal at its first open),
// with the database's oid and the oid of the schema holding its tables. Every
// role that may read varn_meta reads it; no privileged function is asked.
#pragma once

#include <optional>
#include <string>

#include "journal/pg_client.h"
#include "journal/postgres_journal.h"

namespace varn {

struct StoreIdentity {
  // "<store id>/<database oid>/<schema oid>"
  std::string store;
  // "<session user>/<current user>"
  std::string roles;
};

// The journal's identity as the connection finds it; none when the database
// (as the search path goes) holds no journal or one without a store id.
JournalResult<std::optional<StoreIdentity>> read_store_identity(PgClient& client, PgDeadline deadline);

// Makes what is missing of the journal's schema and gives its identity. An
// existing journal is only read (the catalogue and varn_meta): no table lock,
// no DDL. What is missing is made under the advisory lock, each piece's wait
// for a table lock kept short; every wait ends by `deadline`.
JournalResult<StoreIdentity> open_schema(PgClient& client, PgDeadline deadline);

struct PostgresJournal::Probe {
  PgConfig config;
  PgClient client;
  // The journal's store, as read_store_identity gives it.
  std::string store;
  // Who may share a pool: the store, the connecting roles and what the
  // connection asked for its security (PgClient::security).
  std::string pool_key;
  // The open's own: every wait of the open ends by it.
  PgDeadline deadline;
};

}  // namespace varn
