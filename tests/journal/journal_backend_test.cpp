// Journal locations: resolving a policy's `journal` text, comparing
// locations, the redacted form of a connection string, and opening (the
// directory created first, VARN-E040 messages that never show a password).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal/journal_backend.h"
#include "journal/pg_client.h"
#include "journal_pg_support.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::TempDir;

// Runs the body with the current directory set to `dir`.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(JournalLocation, ResolvesFilePathsAgainstTheCurrentDirectoryAndKeepsEverythingElseWhole) {
  TempDir dir;
  InDirectory in(dir.path());
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> file;  // none: a PostgreSQL location
  };
  const std::vector<Case> cases = {
      {"file:journal.db", cwd / "journal.db"},
      {"file:state/j.db", cwd / "state/j.db"},
      {"file:/data/j.db", std::filesystem::path("/data/j.db")},
      {"file:x", cwd / "x"},
      {"file", std::nullopt},
      {"FILE:/data/j.db", std::nullopt},
      {"postgres://u:p@h/db", std::nullopt},
  };
  for (const Case& c : cases) {
    const JournalLocation location = resolve_journal_location(c.text);
    if (c.file) {
      ASSERT_EQ(location.kind(), JournalLocation::Kind::sqlite_file) << c.text;
      EXPECT_EQ(location.path(), *c.file) << c.text;
    } else {
      ASSERT_EQ(location.kind(), JournalLocation::Kind::postgres) << c.text;
      EXPECT_EQ(location.connection_string(), c.text);
    }
  }
}

TEST(JournalLocation, EqualityComparesPathElementsAndConnectionStringsByteForByte) {
  const auto file = [](const char* p) { return JournalLocation::sqlite_file(p); };
  const auto pg = [](const char* s) { return JournalLocation::postgres(s); };
  struct Case {
    JournalLocation a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {file("/a/b/j.db"), file("/a/b/j.db"), true},
      {file("/a//b/./j.db"), file("/a/b/j.db"), true},
      {file("/a/b/"), file("/a/b"), true},
      {file("/a/c/../b/j.db"), file("/a/b/j.db"), false},  // ".." may cross a link
      {file("/a/B/j.db"), file("/a/b/j.db"), false},
      {file("a/j.db"), file("/a/j.db"), false},
      {pg("postgres://h/db"), pg("postgres://h/db"), true},
      {pg("postgres://h/db"), pg("postgres://h//db"), false},
      {pg("postgres://h/db"), pg("postgres://H/db"), false},
      {file("postgres://h/db"), pg("postgres://h/db"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.path() << c.a.connection_string() << " vs " << c.b.path()
                                   << c.b.connection_string();
  }
}

TEST(JournalLocation, RedactionHidesUserAndPasswordEverywhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://user:pw@db.example:5432/app?sslmode=require", "postgres://***@db.example:5432/app?sslmode=require"},
      {"postgres://user:p@ss@host/db", "postgres://***@host/db"},
      {"postgres://host/db", "postgres://host/db"},
      {"postgres://host/db?password=s3cret", "postgres://host/db?password=***"},
      {"postgres://host/db?application_name=x&password=p@ss&sslpassword=k", "postgres://host/db?application_name=x&password=***&sslpassword=***"},
      {"postgres://u@host/db?pass%77ord=p@ss", "postgres://***@host/db?pass%77ord=***"},
      {"host=h password=x", "postgres://<malformed>"},
      {"", "postgres://<malformed>"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(redact_connection_string(text), shown) << text;

  const ConnectionSecrets secrets("postgres://u:s3cr%3Aet@h/db?sslpassword=k3y");
  EXPECT_EQ(secrets.scrub("invalid percent-encoded token: \"s3cr%3Aet\"; decoded s3cr:et; key k3y"),
            "invalid percent-encoded token: \"***\"; decoded ***; key ***");
  EXPECT_EQ(secrets.scrub("could not parse postgres://u:s3cr%3Aet@h/db?sslpassword=k3y"),
            "could not parse postgres://***@h/db?sslpassword=***");
}

TEST(JournalLocation, PasswordsAreMaskedWhereTheyStandNotInsideOtherWords) {
  struct Case {
    const char* url;
    const char* message;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"postgres://u:o@h/db", "connection refused", "connection refused"},
      {"postgres://u:o@h/db", "password \"o\" was refused; o", "password \"***\" was refused; ***"},
      {"postgres://u:on@h/db?password=ion", "connection to ion on host", "connection to *** *** host"},
      {"postgres://u:hunter2hunter2@h/db", "xhunter2hunter2y", "x***y"},
      {"postgres://bob:p@ss@w0rd@h/db", "token p%40ss%40w0rd and p@ss@w0rd", "token *** and ***"},
      {"postgres://bob:p@ss@w0rd@h/db", "could not parse postgres://bob:p%40ss%40w0rd@h/db", "could not parse postgres://***@h/db"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionSecrets(c.url).scrub(c.message), c.shown) << c.url;
}

TEST(JournalLocation, TheClientReadsTheUserInformationUpToItsLastAt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://bob:p@ss@w0rd@127.0.0.1:1/db", "postgres://bob:p%40ss%40w0rd@127.0.0.1:1/db"},
      {"postgres://bob:p@ss@127.0.0.1/db?sslmode=disable", "postgres://bob:p%40ss@127.0.0.1/db?sslmode=disable"},
      {"postgres://bob@w@h", "postgres://bob%40w@h"},
      {"postgres://u:p@h/db", "postgres://u:p@h/db"},
      {"postgres://u:p@h/db?application_name=a@b", "postgres://u:p@h/db?application_name=a@b"},
      {"postgres://h/db?application_name=a@b@c", "postgres://h/db?application_name=a@b@c"},
      {"postgres://h/db", "postgres://h/db"},
      {"not a url @ @", "not a url @ @"},
  };
  for (const auto& [text, client] : cases) EXPECT_EQ(client_connection_string(text), client) << text;
}

TEST(JournalOpen, CreatesTheFilesDirectoryAndRefusesAFileInTheWay) {
  TempDir dir;
  const auto nested = dir / "state/deeper/j.db";
  auto opened = open_journal(JournalLocation::sqlite_file(nested));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE((*opened)->begin_flow(NewFlow{"f", "e", "a", std::nullopt}).has_value());
  EXPECT_TRUE(std::filesystem::exists(nested));

  std::ofstream(dir / "blocker") << "not a directory";
  const auto blocked = dir / "blocker/j.db";
  auto refused = open_journal(JournalLocation::sqlite_file(blocked));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::E040);
  EXPECT_TRUE(refused.error().message.starts_with("could not open the policy-selected journal at " + blocked.string() +
                                                  ": "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(
      ". Check the path and directory permissions, or drop the `journal` key to use the default .varn/journal.db."));
  EXPECT_FALSE(std::filesystem::exists(blocked));

  const auto unopenable = dir / "garbage.db";
  std::ofstream(unopenable) << std::string(4096, 'x');
  auto garbage = open_journal(JournalLocation::sqlite_file(unopenable));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message,
            "could not open the policy-selected journal at " + unopenable.string() +
                ": journal storage error: file is not a database. Check the path and directory permissions, or drop "
                "the `journal` key to use the default .varn/journal.db.");
}

// Bad URLs, a refused port and a wrong password: VARN-E040 with the
// redacted location, and no password anywhere in the message.
TEST(JournalOpen, PostgresFailuresNeverShowThePassword) {
  const std::string tail =
      ". Check the connection string, that the server is reachable, and that the connecting role can create "
      "tables, or drop the `journal` key to use the default .varn/journal.db.";
  struct Case {
    std::string url;
    std::string password;
    std::string shown_as;
  };
  std::vector<Case> cases = {
      {"postgres://varn:s3cr%zzet@127.0.0.1:1/db", "s3cr%zzet", "postgres://***@127.0.0.1:1/db"},
      {"postgres://varn:pw-in-port@127.0.0.1:notaport/db", "pw-in-port", "postgres://***@127.0.0.1:notaport/db"},
      {"postgres://127.0.0.1:1/db?password=s3cret&bogus_option=1", "s3cret",
       "postgres://127.0.0.1:1/db?password=***&bogus_option=1"},
      {"postgres://varn:p%40ss%20word@127.0.0.1:1/db?connect_timeout=2", "p@ss word",
       "postgres://***@127.0.0.1:1/db?connect_timeout=2"},
      // The client reads "pw" as the port of host "varn" and quotes it.
      {"postgres://varn:pw/in-path@127.0.0.1:1/db", "pw", "postgres://***@127.0.0.1:1/db"},
      {"postgres://varn:pw?in-query@127.0.0.1:1/db", "pw", "postgres://***@127.0.0.1:1/db"},
  };
  const char* server = std::getenv("VARN_TEST_POSTGRES_URL");
  if (server != nullptr && *server != '\0') {
    std::string wrong = server;
    const std::size_t colon = wrong.find(':', wrong.find("://") + 3);
    wrong.replace(colon + 1, wrong.rfind('@') - colon - 1, "Wr0ng-pw");
    cases.push_back({wrong, "Wr0ng-pw", redact_connection_string(wrong)});
  }
  for (const Case& c : cases) {
    auto opened = open_journal(JournalLocation::postgres(c.url));
    ASSERT_FALSE(opened.has_value()) << c.url;
    const std::string& message = opened.error().message;
    EXPECT_EQ(opened.error().code, ErrorCode::E040);
    EXPECT_TRUE(message.starts_with("could not open the policy-selected journal at " + c.shown_as + ": journal storage error: "))
        << message;
    EXPECT_TRUE(message.ends_with(tail)) << message;
    EXPECT_EQ(message.find(c.password), std::string::npos) << message;
    EXPECT_EQ(testing::journal_worker_threads(0), 0);
  }
}

}  // namespace
}  // namespace varn
