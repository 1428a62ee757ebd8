// Helpers for the PostgreSQL journal tests: a new database per test group on
// the throwaway server (dropped at the end), journal URLs that carry the
// group's own application_name so its backends can be found, a plain libpq
// connection that plays the foreign reader or writer, and a count of the
// journal's worker threads in this process.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace varn::testing {

class RawPg {
 public:
  explicit RawPg(const std::string& url) : conn_(PQconnectdb(url.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) ADD_FAILURE() << "connect: " << PQerrorMessage(conn_.get());
  }

  // Runs sql; true on success. A failure is a test failure unless `may_fail`.
  bool exec(const std::string& sql, bool may_fail = false) {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn_.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(res.get());
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok && !may_fail) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_.get());
    return ok;
  }

  // Every row, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn_.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_.get());
      return out;
    }
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res.get()); ++c) {
        row.emplace_back(PQgetisnull(res.get(), r, c) ? "NULL" : PQgetvalue(res.get(), r, c));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string value(const std::string& sql) {
    auto all = rows(sql);
    if (all.size() != 1 || all[0].size() != 1) {
      ADD_FAILURE() << sql << " gave " << all.size() << " rows";
      return "";
    }
    return all[0][0];
  }

  int64_t count(const std::string& sql) { return std::stoll(value(sql)); }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

inline std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// The server URL with its database replaced and query parameters added.
inline std::string with_database(const std::string& server_url, const std::string& database,
                                 const std::string& query = "") {
  const std::size_t slash = server_url.find('/', server_url.find("://") + 3);
  std::string url = server_url.substr(0, slash) + "/" + database;
  if (!query.empty()) url += "?" + query;
  return url;
}

// A new, empty database on the throwaway server, dropped (with whatever is
// still connected to it) when the object goes.
class PgTestDatabase {
 public:
  explicit PgTestDatabase(std::string server_url)
      : server_url_(std::move(server_url)), name_("varn_t_" + random_suffix()), admin_(server_url_) {
    admin_.exec("CREATE DATABASE " + name_);
  }
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;
  ~PgTestDatabase() { admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", true); }

  const std::string& name() const { return name_; }
  const std::string& server_url() const { return server_url_; }
  // The journal's URL, with application_name = `app`.
  std::string url(const std::string& app) const { return with_database(server_url_, name_, "application_name=" + app); }
  std::string url() const { return with_database(server_url_, name_); }

  RawPg& admin() { return admin_; }

  // The condition on pg_stat_activity for this database's connections named
  // `app` (the server may serve other runs of the same tests meanwhile).
  std::string activity_of(const std::string& app) const {
    return "datname = '" + name_ + "' AND application_name = '" + app + "'";
  }

  // The server process ids of connections named `app`, oldest first (the
  // journal's workers connect in index order).
  std::vector<std::string> backends(const std::string& app) {
    std::vector<std::string> pids;
    for (auto& row :
         admin_.rows("SELECT pid FROM pg_stat_activity WHERE " + activity_of(app) + " ORDER BY backend_start, pid")) {
      pids.push_back(row[0]);
    }
    return pids;
  }

 private:
  std::string server_url_;
  std::string name_;
  RawPg admin_;
};

// Threads of this process named as the journal's workers, read until there
// are `expected` of them or a generous deadline passes; gives the last count.
// A thread that has been joined can still be listed in /proc/self/task for a
// moment (the kernel wakes the joiner before it removes the ending task), so
// a count taken at once after a join may see a worker that is already gone.
inline int journal_worker_threads(int expected) {
  const auto count_now = [] {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "varn-postgres-j") ++count;
    }
    closedir(dir);
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int count = count_now();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = count_now();
  }
  return count;
}

}  // namespace varn::testing
