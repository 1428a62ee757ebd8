// The SQLite journal's schema text. The journal file is an external
// interface (the front end's trace command and any SQLite client read it), so
// its tables, columns, value sets and indexes change only by adding; SqliteJournal
// runs this text once per file, inside the BEGIN IMMEDIATE of its open, when
// the file has no table `flows`, and then adds the lease generation column
// where it is missing (a fresh file, or one made before the column existed).
#pragma once

#include <string_view>

namespace varn {

// Five tables (varn_meta, flows, steps, cache, outbox), three indexes
// (flows_incomplete, steps_by_key, cache_expiry) and the schema_version seed
// row; lines end in CR LF. No statement says IF NOT EXISTS.
extern const std::string_view SCHEMA_SQL;

// Adds flows.lease_generation, the count of the flow's lease acquisitions
// that fences each holder's writes (0 for flows that were never leased).
extern const std::string_view LEASE_GENERATION_SQL;

}  // namespace varn
