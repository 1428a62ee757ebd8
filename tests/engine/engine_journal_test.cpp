// The journal a policy selects: configure opens it once per location, keeps
// it while later policies name the same location (or none), replaces and
// releases it for another location, leaves everything as it was when the
// open fails, and never logs a connection string.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "journal/sqlite_journal.h"
#include "support/log.h"
#include "test_support.h"

namespace varn {
namespace {

using testing::PausedEngine;
using testing::TempDir;

Json policy_with_journal(const std::string& location, const char* timeout = "1s") {
  Json document = Json::parse(R"j({"defaults": {"outbound": {}}})j");
  document["journal"] = location;
  document["defaults"]["outbound"]["timeout"] = timeout;
  return document;
}

TEST(EngineJournalSelection, OpensEachLocationOnceAndReleasesTheOneItReplaces) {
  TempDir dir;
  PausedEngine e;
  const std::string first = "file:" + (dir / "a/j.db").string();
  e.configure_ok(policy_with_journal(first));
  std::shared_ptr<Journal> opened = e.engine->journal();
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(opened->begin_flow(NewFlow{"f", "e", "a", std::nullopt}).has_value());
  const std::weak_ptr<Journal> watch = opened;

  // The same file, written differently: the same journal.
  e.configure_ok(policy_with_journal("file:" + (dir / "a//./j.db").string(), "2s"));
  EXPECT_EQ(e.engine->journal(), opened);
  // A policy without a journal keeps it.
  e.configure_ok(Json::parse(R"j({"defaults": {"outbound": {"timeout": "3s"}}})j"));
  EXPECT_EQ(e.engine->journal(), opened);

  // Another location: opened, swapped in, the old one released.
  e.configure_ok(policy_with_journal("file:" + (dir / "b/j.db").string()));
  EXPECT_NE(e.engine->journal(), opened);
  EXPECT_TRUE(std::filesystem::exists(dir / "b/j.db"));
  EXPECT_EQ(e.engine->journal()->get_flow("f").value(), std::nullopt);
  opened.reset();  // the engine let go of its reference: this was the last
  EXPECT_TRUE(watch.expired());
}

TEST(EngineJournalSelection, AJournalAttachedByTheHandleIsReopenedByTheFirstPolicyNamingIt) {
  TempDir dir;
  PausedEngine e;
  auto attached = SqliteJournal::open(dir / "j.db");
  ASSERT_TRUE(attached.has_value());
  std::weak_ptr<Journal> watch;
  {
    std::shared_ptr<Journal> journal(std::move(*attached));
    watch = journal;
    e.engine->attach_journal(journal);
  }
  e.configure_ok(policy_with_journal("file:" + (dir / "j.db").string()));
  EXPECT_TRUE(watch.expired());
  const std::shared_ptr<Journal> selected = e.engine->journal();
  ASSERT_NE(selected, nullptr);
  e.configure_ok(policy_with_journal("file:" + (dir / "j.db").string()));
  EXPECT_EQ(e.engine->journal(), selected);
}

TEST(EngineJournalSelection, AFailedOpenKeepsThePolicyAndTheJournal) {
  TempDir dir;
  PausedEngine e;
  e.configure_ok(policy_with_journal("file:" + (dir / "j.db").string(), "1s"));
  const std::shared_ptr<Journal> before = e.engine->journal();
  const auto policy = e.engine->policy();
  std::ofstream(dir / "blocker") << "a file where a directory should be";

  for (const std::string& location :
       {"file:" + (dir / "blocker/j.db").string(), std::string("postgres://varn:s3cret@127.0.0.1:1/db")}) {
    auto result = e.engine->configure(policy_with_journal(location, "9s"));
    ASSERT_FALSE(result.has_value()) << location;
    EXPECT_EQ(result.error().code, ErrorCode::E040);
    EXPECT_TRUE(result.error().message.starts_with("could not open the policy-selected journal at "))
        << result.error().message;
    EXPECT_EQ(result.error().message.find("s3cret"), std::string::npos);
    EXPECT_EQ(e.engine->layer("api", "timeout"), Json("1s"));
    EXPECT_EQ(e.engine->policy(), policy);
    EXPECT_EQ(e.engine->journal(), before);
  }
}

TEST(EngineJournalSelection, OnlyFilePathsAreLoggedNeverAConnectionString) {
  VARN_REQUIRE_POSTGRES(server);
  TempDir dir;
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped(sink);
  PausedEngine e;
  const std::string file = (dir / "j.db").string();
  e.configure_ok(policy_with_journal("file:" + file));
  const auto selected = sink->find(log::Level::debug, "journal selected by policy");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(*selected[0].field("path"), Json(file));

  // A PostgreSQL location configured twice stays one journal.
  e.configure_ok(policy_with_journal(server));
  const std::shared_ptr<Journal> pg = e.engine->journal();
  ASSERT_NE(pg, nullptr);
  ASSERT_TRUE(pg->begin_flow(NewFlow{"f", "e", "a", std::nullopt}).has_value());
  e.configure_ok(policy_with_journal(server, "2s"));
  EXPECT_EQ(e.engine->journal(), pg);

  const std::string password = server.substr(server.find(':', server.find("://") + 3) + 1,
                                             server.rfind('@') - server.find(':', server.find("://") + 3) - 1);
  for (const auto& record : sink->records()) {
    std::string text = record.message;
    for (const auto& field : record.fields) text += " " + field.value.dump();
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(server), std::string::npos) << text;
  }
  EXPECT_EQ(sink->find(log::Level::debug, "journal selected by policy").size(), 1u);
}

}  // namespace
}  // namespace varn
