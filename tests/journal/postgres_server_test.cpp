// The throwaway server that scripts/with-postgres starts is reachable through
// libpq with the URL it exports, including its password.
#include <libpq-fe.h>

#include <memory>

#include "test_support.h"

namespace {

TEST(PostgresServer, AcceptsTheExportedUrlAndRunsAQuery) {
  VARN_REQUIRE_POSTGRES(url);
  // rfind with a start position of 0 can only match at the very start, so this checks that the URL
  // begins with the scheme and not merely contains it.
  ASSERT_EQ(url.rfind("postgres://", 0), 0u);
  // Searching from index 11, just past the 11-character scheme, finds the colon between user and
  // password, so a URL that carries no credentials fails here.
  ASSERT_NE(url.find(':', 11), std::string::npos) << "URL carries user and password";

  // The deleter runs PQfinish when the test returns, including when a failed ASSERT ends it early.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), "SELECT 40 + 2"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "42");
}

TEST(PostgresServer, RefusesAWrongPassword) {
  VARN_REQUIRE_POSTGRES(url);
  const auto at = url.find('@');
  const auto colon = url.rfind(':', at);
  const std::string wrong = url.substr(0, colon + 1) + "not-the-password" + url.substr(at);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(wrong.c_str()), &PQfinish);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
}

}  // namespace
