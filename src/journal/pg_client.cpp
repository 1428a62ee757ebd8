#include "journal/pg_client.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "support/forced_unwind.h"

namespace varn {

namespace {

constexpr std::string_view kDefaultConnectTimeout = "10";
constexpr std::size_t kMaxParams = 14;

// libpq ends its messages with a newline; the journal's texts do not.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The client library's message, or, when it gives none (a connection that
// failed without a word, as a frozen server's can), what was under way.
JournalError client_error(const ConnectionSecrets& secrets, const char* message, std::string_view doing) {
  std::string text = trimmed(message);
  if (text.empty()) text = fmt::format("the connection failed while {}; the client library gave no reason", doing);
  return JournalError::storage(secrets.scrub(text));
}

struct OptionsFree {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

uint64_t read_be64(const char* data) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(data[i]);
  return value;
}

void write_be64(char* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

std::string_view sqlstate_of(const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? state : "";
}

// A connection behind a transaction-pooling proxy: prepared statements do not
// survive (26000, invalid_sql_statement_name) or collide with another
// client's (42P05, duplicate_prepared_statement).
bool prepared_statements_unusable(std::string_view state) { return state == "26000" || state == "42P05"; }

struct ResultClear {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultClear>;

// Waits until the connection's socket is ready for `events` or `deadline`
// passes; the events that came (an error counts as both), none when the
// deadline passed first.
short wait_socket(const pg_conn* conn, short events, PgDeadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != PgDeadline::max()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return 0;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    pollfd fd{PQsocket(conn), events, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready > 0) return (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? events : fd.revents;
    if (ready < 0 && errno != EINTR) return events;  // the next libpq call reports the failure
  }
}

constexpr std::string_view kSending = "sending the statement";
constexpr std::string_view kReading = "reading the server's reply";

// How long a statement cut at its deadline may still take to come back
// cancelled (or done) after the cancel request went out.
constexpr std::chrono::milliseconds kCancelGrace{250};

// Cancel requests still on their way (each on a thread of its own, since the
// client library's request waits for the server without a limit); past the
// cap a statement cut at its deadline is not cancelled.
std::atomic<int> g_cancels_in_flight{0};
constexpr int kMaxCancelsInFlight = 8;

// Asks the server to cancel what `conn` runs, on a detached thread: on a
// server that does not answer it waits until the server does (or the
// network gives up). False when no request could be started.
bool request_cancel(pg_conn* conn) noexcept {
  if (g_cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    g_cancels_in_flight.fetch_sub(1);
    return false;
  }
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) {
    g_cancels_in_flight.fetch_sub(1);
    return false;
  }
  try {
    std::thread([cancel] {
      (void)pthread_setname_np(pthread_self(), "varn-pg-cancel");
      std::array<char, 256> error{};
      (void)PQcancel(cancel, error.data(), static_cast<int>(error.size()));
      PQfreeCancel(cancel);
      g_cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    PQfreeCancel(cancel);
    g_cancels_in_flight.fetch_sub(1);
    return false;
  }
  return true;
}

int64_t waited_ms(PgDeadline deadline, std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline, started) - started).count();
}

JournalError no_answer(PgDeadline deadline, std::chrono::steady_clock::time_point started) {
  return JournalError::storage(fmt::format("the server did not answer within {} ms", waited_ms(deadline, started)));
}

// What a statement cut at its deadline may have done: not sent whole (the
// server never got the end of it, so whatever it started rolls back),
// cancelled by the server, or neither known for certain.
enum class PgCut { unsent, cancelled, unknown_read, unknown_write };

// A statement cut after it was sent whole: a read's outcome does not matter,
// a write's is unknown, and the preparation of a write leaves the write
// itself unsent.
PgCut cut_kind(PgEffect effect) {
  switch (effect) {
    case PgEffect::reads:
      return PgCut::unknown_read;
    case PgEffect::writes:
      return PgCut::unknown_write;
    case PgEffect::prepares_write:
      break;
  }
  return PgCut::unsent;
}

// The error of a statement cut at its deadline, saying what it may have done.
JournalError cut_off(PgDeadline deadline, std::chrono::steady_clock::time_point started, PgCut cut) {
  const int64_t ms = waited_ms(deadline, started);
  switch (cut) {
    case PgCut::unsent:
      return JournalError::storage(fmt::format(
          "the server did not answer within {} ms; the statement was not sent whole, so it changed nothing", ms));
    case PgCut::cancelled:
      return JournalError::storage(fmt::format(
          "the server did not answer within {} ms; the statement was cancelled and changed nothing", ms));
    case PgCut::unknown_read:
      break;
    case PgCut::unknown_write:
      return JournalError::storage(fmt::format(
          "the server did not answer within {} ms; the statement could not be cancelled for certain, so the "
          "write's outcome is unknown",
          ms));
  }
  return no_answer(deadline, started);
}

// The sooner of `deadline` and the connect timeout (whole seconds; libpq
// takes 0 as none and 1 as 2).
PgDeadline connect_deadline(const std::string& timeout, PgDeadline deadline) {
  int seconds = 0;
  const auto parsed = std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
  if (parsed.ec != std::errc() || seconds <= 0) return deadline;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 2));
  return std::min(bound, deadline);
}

bool succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A statement's parameters as libpq takes them: integers as eight big-endian
// bytes, texts and bytes as they are; every parameter and every result column
// is binary. `values` point into `integers` and the caller's params: built in
// place by bind_params, never copied.
struct WireParams {
  WireParams() { formats.fill(1); }
  WireParams(const WireParams&) = delete;
  WireParams& operator=(const WireParams&) = delete;

  std::array<char, kMaxParams * 8> integers{};
  std::array<const char*, kMaxParams> values{};
  std::array<int, kMaxParams> lengths{};
  std::array<int, kMaxParams> formats;
  std::array<Oid, kMaxParams> types{};
  int count = 0;
};

// Binds `params` (at most kMaxParams, as many as `text` takes) into `wire`.
void bind_params(const PgStatementText& text, std::span<const JournalParam> params, WireParams& wire) {
  const std::size_t count = params.size();
  for (std::size_t i = 0; i < count; ++i) {
    const JournalParam& param = params[i];
    switch (param.type()) {
      case JournalParam::Type::null:
        wire.values[i] = nullptr;
        break;
      case JournalParam::Type::text:
        wire.values[i] = param.text().data() != nullptr ? param.text().data() : "";
        wire.lengths[i] = static_cast<int>(param.text().size());
        break;
      case JournalParam::Type::integer:
        write_be64(&wire.integers[i * 8], static_cast<uint64_t>(param.integer()));
        wire.values[i] = &wire.integers[i * 8];
        wire.lengths[i] = 8;
        break;
      case JournalParam::Type::bytes:
        wire.values[i] =
            param.bytes().data() != nullptr ? reinterpret_cast<const char*>(param.bytes().data()) : "";
        wire.lengths[i] = static_cast<int>(param.bytes().size());
        break;
    }
    wire.types[i] = static_cast<Oid>(text.params[i]);
  }
  wire.count = static_cast<int>(count);
}

}  // namespace

// ---------------------------------------------------------------------------
// PgConfig

PgConfig::PgConfig(std::string_view connection_string, std::string connect_timeout)
    : connection_string_(std::make_shared<const std::string>(client_connection_string(connection_string))),
      secrets_(std::make_shared<const ConnectionSecrets>(connection_string)),
      connect_timeout_(std::move(connect_timeout)) {}

JournalResult<PgConfig> PgConfig::parse(std::string_view connection_string) {
  const std::string text = client_connection_string(connection_string);
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(JournalError::storage("the connection string contains a NUL character"));
  }
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(text.c_str(), &error));
  if (!options) {
    const ConnectionSecrets secrets(connection_string);
    JournalError failure = client_error(secrets, error != nullptr ? error : "out of memory", "reading the string");
    PQfreemem(error);
    return std::unexpected(std::move(failure));
  }
  std::string timeout(kDefaultConnectTimeout);
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr && *option->val != '\0') {
      timeout = option->val;
    }
  }
  return PgConfig(connection_string, std::move(timeout));
}

// ---------------------------------------------------------------------------
// PgResult and PgRow

void PgResult::Clear::operator()(pg_result* result) const noexcept { PQclear(result); }

int PgResult::rows() const noexcept { return PQntuples(result_.get()); }

int64_t PgResult::changed() const noexcept {
  const char* count = PQcmdTuples(result_.get());
  int64_t value = 0;
  for (const char* c = count; c != nullptr && *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
  return value;
}

JournalResult<std::optional<std::string_view>> PgRow::raw(int column, bool nullable, unsigned type,
                                                          std::string_view type_name) const {
  const char* name = PQfname(result_, column);
  const std::string_view column_name = name != nullptr ? name : "?";
  if (column >= PQnfields(result_)) {
    return std::unexpected(JournalError::storage(fmt::format("no column at index {}", column)));
  }
  if (PQftype(result_, column) != type) {
    return std::unexpected(JournalError::storage(
        fmt::format("column `{}` (index {}) is of type oid {}, expected {}", column_name, column,
                    PQftype(result_, column), type_name)));
  }
  if (PQgetisnull(result_, row_, column) != 0) {
    if (nullable) return std::optional<std::string_view>();
    return std::unexpected(
        JournalError::storage(fmt::format("column `{}` (index {}) is NULL, expected {}", column_name, column,
                                          type_name)));
  }
  return std::optional<std::string_view>(
      std::in_place, PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column)));
}

JournalResult<std::optional<std::string>> PgRow::text(int column, bool nullable) const {
  auto value = raw(column, nullable, static_cast<unsigned>(PgType::text), "text");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, **value);
}

JournalResult<std::optional<int64_t>> PgRow::integer(int column, bool nullable) const {
  auto value = raw(column, nullable, static_cast<unsigned>(PgType::int8), "bigint");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<int64_t>();
  if ((*value)->size() != 8) {
    return std::unexpected(JournalError::storage(fmt::format("column at index {} holds a malformed bigint", column)));
  }
  return std::optional<int64_t>(static_cast<int64_t>(read_be64((*value)->data())));
}

JournalResult<std::optional<JournalBytes>> PgRow::bytes(int column, bool nullable) const {
  auto value = raw(column, nullable, static_cast<unsigned>(PgType::bytea), "bytea");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<JournalBytes>();
  const auto* data = reinterpret_cast<const uint8_t*>((*value)->data());
  return std::optional<JournalBytes>(std::in_place, data, data + (*value)->size());
}

// ---------------------------------------------------------------------------
// PgClient

PgClient::PgClient(pg_conn* conn, const PgConfig& config) noexcept
    : conn_(conn), secrets_(config.shared_secrets()) {}

PgClient::PgClient(PgClient&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      secrets_(std::move(other.secrets_)),
      prepared_(other.prepared_),
      unnamed_only_(other.unnamed_only_) {}

PgClient& PgClient::operator=(PgClient&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    secrets_ = std::move(other.secrets_);
    prepared_ = other.prepared_;
    unnamed_only_ = other.unnamed_only_;
  }
  return *this;
}

PgClient::~PgClient() {
  if (conn_ != nullptr) PQfinish(conn_);
}

JournalResult<PgClient> PgClient::connect(const PgConfig& config, PgDeadline deadline) {
  // Later entries win: the string's own connect_timeout overrides the one
  // before it, and the client encoding after it is always UTF-8.
  const char* keywords[] = {"connect_timeout", "dbname", "client_encoding", nullptr};
  const char* values[] = {config.connect_timeout().c_str(), config.connection_string().c_str(), "UTF8", nullptr};
  const auto started = std::chrono::steady_clock::now();
  const PgDeadline until = connect_deadline(config.connect_timeout(), deadline);
  pg_conn* conn = PQconnectStartParams(keywords, values, 1);
  if (conn == nullptr) return std::unexpected(JournalError::storage("out of memory"));
  // Polled by hand, so that the deadline bounds every step of the handshake.
  PostgresPollingStatusType state = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (!wait_socket(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, until)) {
      PQfinish(conn);
      if (until == deadline) return std::unexpected(no_answer(deadline, started));
      return std::unexpected(JournalError::storage("timeout expired"));
    }
    state = PQconnectPoll(conn);
  }
  if (state == PGRES_POLLING_FAILED || PQstatus(conn) != CONNECTION_OK) {
    JournalError failure = client_error(config.secrets(), PQerrorMessage(conn), "connecting");
    PQfinish(conn);
    return std::unexpected(std::move(failure));
  }
  // The schema's IF NOT EXISTS makes the server send a notice per existing
  // table at every open; libpq would print each to the program's stderr.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // Statements are sent without blocking, so that a deadline bounds the send.
  if (PQsetnonblocking(conn, 1) != 0) {
    JournalError failure = client_error(config.secrets(), PQerrorMessage(conn), "connecting");
    PQfinish(conn);
    return std::unexpected(std::move(failure));
  }
  return PgClient(conn, config);
}

std::string PgClient::security() const {
  std::string text;
  std::unique_ptr<PQconninfoOption, OptionsFree> options(conn_ != nullptr ? PQconninfo(conn_) : nullptr);
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr; ++option) {
    const std::string_view keyword = option->keyword;
    const bool secures = keyword.starts_with("ssl") || keyword == "requirepeer" || keyword == "gssencmode" ||
                         keyword == "krbsrvname" || keyword == "gsslib" || keyword == "channel_binding" ||
                         keyword == "require_auth";
    if (!secures) continue;
    text += keyword;
    text += '=';
    text += option->val != nullptr ? option->val : "";
    text += '\n';
  }
  return text;
}

bool PgClient::broken() const noexcept { return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD; }

JournalError PgClient::error_of(pg_result* result, std::string_view doing) const {
  const char* message = result != nullptr ? PQresultErrorMessage(result) : nullptr;
  if ((message == nullptr || *message == '\0') && conn_ != nullptr) message = PQerrorMessage(conn_);
  return client_error(*secrets_, message, doing);
}

JournalResult<PgResult> PgClient::await_result(bool sent, PgDeadline deadline, PgEffect effect) {
  last_sqlstate_.clear();
  if (!sent) return std::unexpected(error_of(nullptr, kSending));
  const auto started = std::chrono::steady_clock::now();
  // The connection does not block: libpq keeps what the socket does not take
  // yet (a large payload to a server that stopped reading), and it goes out
  // here, within the deadline. The server's output is read meanwhile, so
  // neither side waits on the other.
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) break;
    if (pending < 0) return std::unexpected(error_of(nullptr, kSending));
    const short ready = wait_socket(conn_, POLLIN | POLLOUT, deadline);
    if (ready == 0) {
      // Its end (the Sync that commits it) never left: closing the
      // connection rolls back whatever the server started of it.
      PQfinish(std::exchange(conn_, nullptr));
      return std::unexpected(cut_off(deadline, started, PgCut::unsent));
    }
    if ((ready & POLLIN) != 0 && PQconsumeInput(conn_) == 0) return std::unexpected(error_of(nullptr, kReading));
  }
  // Sent whole. At the deadline the server is asked to cancel the statement,
  // and its answer is awaited a little longer: cancelled (it changed
  // nothing), done after all, or still nothing (the outcome is unknown).
  bool cancelling = false;
  PgDeadline until = deadline;
  ResultHandle kept;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (wait_socket(conn_, POLLIN, until) == 0) {
        if (!cancelling && request_cancel(conn_)) {
          cancelling = true;
          until = std::chrono::steady_clock::now() + kCancelGrace;
          continue;
        }
        // The server is frozen or out of reach: this connection is done.
        PQfinish(std::exchange(conn_, nullptr));
        return std::unexpected(cut_off(deadline, started, cut_kind(effect)));
      }
      if (PQconsumeInput(conn_) == 0) return std::unexpected(error_of(nullptr, kReading));
    }
    ResultHandle next(PQgetResult(conn_));
    if (!next) break;
    // The first failure of a batch is its answer; else the last result.
    if (!kept || succeeded(kept.get())) kept = std::move(next);
  }
  std::optional<JournalError> failure;
  if (!kept) {
    failure = error_of(nullptr, kReading);
  } else if (!succeeded(kept.get())) {
    last_sqlstate_ = sqlstate_of(kept.get());
    failure = cancelling && last_sqlstate_ == "57014"
                  ? cut_off(deadline, started, effect == PgEffect::prepares_write ? PgCut::unsent : PgCut::cancelled)
                  : error_of(kept.get(), "running the statement");
  }
  // A cancel request still on its way must not reach the next statement.
  if (cancelling) PQfinish(std::exchange(conn_, nullptr));
  if (failure) return std::unexpected(std::move(*failure));
  return PgResult(kept.release());
}

JournalResult<PgResult> PgClient::run(PgStatement statement, std::span<const JournalParam> params,
                                      PgDeadline deadline) {
  if (conn_ == nullptr) return std::unexpected(JournalError::storage("the connection is closed"));
  bool retry = false;
  auto result = run_once(statement, params, retry, deadline);
  if (retry && conn_ != nullptr) result = run_once(statement, params, retry, deadline);
  return result;
}

JournalResult<PgResult> PgClient::run_once(PgStatement statement, std::span<const JournalParam> params,
                                           bool& retry, PgDeadline deadline) {
  retry = false;
  const PgStatementText& text = pg_statement(statement);
  if (params.size() > kMaxParams || params.size() != text.params.size()) {
    return std::unexpected(JournalError::storage(fmt::format("statement {} takes {} parameters, given {}", text.name,
                                                             text.params.size(), params.size())));
  }
  WireParams wire;
  bind_params(text, params, wire);
  // The texts are NUL-terminated views into static strings.
  const char* sql = text.sql.data();
  const PgEffect effect = text.writes ? PgEffect::writes : PgEffect::reads;

  if (unnamed_only_) {
    return await_result(PQsendQueryParams(conn_, sql, wire.count, wire.types.data(), wire.values.data(),
                                          wire.lengths.data(), wire.formats.data(), 1) != 0,
                        deadline, effect);
  }

  const char* name = text.name.data();
  bool& prepared = prepared_[static_cast<std::size_t>(statement)];
  if (!prepared) {
    auto made = await_result(PQsendPrepare(conn_, name, sql, wire.count, wire.types.data()) != 0, deadline,
                             text.writes ? PgEffect::prepares_write : PgEffect::reads);
    if (!made) {
      retry = fall_back_to_unnamed();
      return std::unexpected(std::move(made.error()));
    }
    prepared = true;
  }
  auto result = await_result(PQsendQueryPrepared(conn_, name, wire.count, wire.values.data(), wire.lengths.data(),
                                                 wire.formats.data(), 1) != 0,
                             deadline, effect);
  if (!result) retry = fall_back_to_unnamed();
  return result;
}

bool PgClient::fall_back_to_unnamed() noexcept {
  if (conn_ == nullptr || !prepared_statements_unusable(last_sqlstate_)) return false;
  unnamed_only_ = true;
  return true;
}

JournalResult<void> PgClient::batch(std::string_view sql, PgDeadline deadline) {
  if (conn_ == nullptr) return std::unexpected(JournalError::storage("the connection is closed"));
  const std::string text(sql);
  auto result = await_result(PQsendQuery(conn_, text.c_str()) != 0, deadline, PgEffect::writes);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace varn
