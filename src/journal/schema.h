// The SQLite journal's schema text. The journal file is an external
// interface (the front end's trace command and any SQLite client read it), so
// its tables, columns, value sets and indexes never change; SqliteJournal
// runs this text once per file, inside the BEGIN IMMEDIATE of its open, when
// the file has no table `flows`.
#pragma once

#include <string_view>

namespace varn {

// Five tables (varn_meta, flows, steps, cache, outbox), three indexes
// (flows_incomplete, steps_by_key, cache_expiry) and the schema_version seed
// row; lines end in CR LF. No statement says IF NOT EXISTS.
extern const std::string_view SCHEMA_SQL;

}  // namespace varn
