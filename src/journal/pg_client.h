// The PostgreSQL client of the journal: a thin layer over libpq that gives
// the PostgreSQL journal exactly what it needs and nothing more.
//
//  - PgConfig: a connection string checked by the client, with its connect
//    timeout (10 seconds unless the string sets its own).
//  - PgClient: one connection, closed when the object goes, that sends
//    without blocking (a deadline bounds every phase of a statement). It runs
//    the journal's statements with binary parameters of explicit types (text,
//    int8, bytea) and binary results, each statement prepared once per
//    connection on first use. A connection behind a pooling proxy that loses
//    or shares prepared statements (SQLSTATE 26000 or 42P05) switches to
//    unnamed statements for good; the statement that met it did not run and
//    runs again.
//  - PgResult / PgRow: the rows of a result, read strictly by type.
//
// Every client message is scrubbed of the connection string and its password
// (ConnectionSecrets) and loses libpq's trailing newline before it becomes a
// JournalError::Storage.
//
// Threads: a PgClient is used by one thread at a time (the worker that owns
// it); PgConfig is an immutable value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/connection_text.h"
#include "journal/journal_error.h"
#include "journal/journal_params.h"
#include "journal/pg_statements.h"

struct pg_conn;
struct pg_result;

namespace varn {

class PgConfig {
 public:
  // Checks the string with the client's own parser; its refusal is a storage
  // error (scrubbed). When the string sets no connect_timeout, the
  // configuration's is 10 seconds.
  static JournalResult<PgConfig> parse(std::string_view connection_string);

  // Whole seconds, as the client takes them.
  const std::string& connect_timeout() const noexcept { return connect_timeout_; }
  void set_connect_timeout(std::string seconds) { connect_timeout_ = std::move(seconds); }

  // The string as handed to the client.
  const std::string& connection_string() const noexcept { return *connection_string_; }
  const ConnectionSecrets& secrets() const noexcept { return *secrets_; }
  const std::shared_ptr<const ConnectionSecrets>& shared_secrets() const noexcept { return secrets_; }

 private:
  // Keeps the string as the client is to read it (client_connection_string)
  // and the secrets of the string as written.
  PgConfig(std::string_view connection_string, std::string connect_timeout);

  std::shared_ptr<const std::string> connection_string_;
  std::shared_ptr<const ConnectionSecrets> secrets_;
  std::string connect_timeout_;
};

// The rows of one statement's result, in binary form.
class PgResult {
 public:
  explicit PgResult(pg_result* result) noexcept : result_(result) {}

  int rows() const noexcept;
  // The changed-row count of a write.
  int64_t changed() const noexcept;

  pg_result* get() const noexcept { return result_.get(); }

 private:
  struct Clear {
    void operator()(pg_result* result) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// One row of a PgResult. Columns must be of the expected type (text, int8,
// bytea); NULL reads as absent where `nullable`, else it is an error. Every
// failure is a storage error naming the column.
class PgRow {
 public:
  PgRow(const PgResult& result, int row) noexcept : result_(result.get()), row_(row) {}

  JournalResult<std::optional<std::string>> text(int column, bool nullable) const;
  JournalResult<std::optional<int64_t>> integer(int column, bool nullable) const;
  JournalResult<std::optional<JournalBytes>> bytes(int column, bool nullable) const;

 private:
  // The column's bytes; none for NULL. Checks type and nullability.
  JournalResult<std::optional<std::string_view>> raw(int column, bool nullable, unsigned type,
                                                     std::string_view type_name) const;

  pg_result* result_;
  int row_;
};

// What a statement does to the journal, for the error of one cut at its
// deadline: reads, writes, or prepares a write (which it does not send yet).
enum class PgEffect : uint8_t { reads, writes, prepares_write };

// When a wait on the server must end; time_point::max() for none.
using PgDeadline = std::chrono::steady_clock::time_point;

class PgClient {
 public:
  // A connect with the configuration (connect timeout first, then the
  // connection string, whose own values win, then client_encoding UTF8),
  // bounded by the connect timeout and by `deadline`. TLS is whatever the
  // string's sslmode asks for.
  static JournalResult<PgClient> connect(const PgConfig& config, PgDeadline deadline = PgDeadline::max());

  PgClient(PgClient&&) noexcept;
  PgClient& operator=(PgClient&&) noexcept;
  ~PgClient();

  // Runs one journal statement with `params` (bound in order from $1).
  // Every phase (the send, the wait for the reply) ends by `deadline`. A
  // statement not sent whole by then changed nothing; one sent whole is
  // cancelled on the server, whose answer is awaited up to a quarter second
  // more. It fails with a storage error that says which (a write neither
  // unsent nor cancelled: "the write's outcome is unknown"), and the
  // connection is left closed (broken).
  JournalResult<PgResult> run(PgStatement statement, std::span<const JournalParam> params,
                              PgDeadline deadline = PgDeadline::max());

  // Runs a text of several statements, without parameters.
  JournalResult<void> batch(std::string_view sql, PgDeadline deadline = PgDeadline::max());

  // The connection has failed (the server closed it, the network broke);
  // only a new connection helps.
  bool broken() const noexcept;

  // The SQLSTATE of the last statement the server refused; empty when the
  // last one did not fail in the server.
  const std::string& last_sqlstate() const noexcept { return last_sqlstate_; }

  // What the connection asked for its security, one "keyword=value" line
  // per TLS and authentication parameter (sslmode, the certificates and
  // keys, gssencmode, channel_binding, ...), the defaults included: two
  // connections that asked alike give the same text. Its values may hold a
  // key's password: never shown.
  std::string security() const;

 private:
  PgClient(pg_conn* conn, const PgConfig& config) noexcept;

  // The failure of `result` (or of the connection when none), saying what
  // was under way (`doing`) when the client library gives no message.
  JournalError error_of(pg_result* result, std::string_view doing) const;
  // One try of run(); `retry` is set when the server refused a prepared
  // statement in a way an unnamed one avoids (a pooler), so run() tries again.
  JournalResult<PgResult> run_once(PgStatement statement, std::span<const JournalParam> params, bool& retry,
                                   PgDeadline deadline);
  // After a failure: when it says prepared statements cannot be used here,
  // switches the connection to unnamed statements and gives true.
  bool fall_back_to_unnamed() noexcept;
  // After a PQsend* call: sends the rest within `deadline`, then gives the
  // statement's result (the first error of several, else the last), or the
  // send's or the wait's failure. A statement cut at its deadline is
  // cancelled on the server where possible; its error says whether it
  // changed nothing or, for a write, that its outcome is unknown.
  JournalResult<PgResult> await_result(bool sent, PgDeadline deadline, PgEffect effect);

  pg_conn* conn_;
  std::shared_ptr<const ConnectionSecrets> secrets_;
  std::array<bool, kPgStatementCount> prepared_{};
  bool unnamed_only_ = false;
  std::string last_sqlstate_;  // of the last statement that failed in the server
};

}  // namespace varn
