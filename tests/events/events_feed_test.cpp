// When the feed is on and where, the feed file's name, and the ways opening
// the feed gives up. Nothing here starts a writer thread (those tests live in
// events_sink_concurrent_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/events/event_feed.h"
#include "support/log.h"
#include "events_feed_support.h"
#include "test_support.h"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing::is_stem_form;
using testing::TempDir;

// Sets VARN_EVENTS (or unsets it for nullopt) and restores the old value.
class ScopedEventsVariable {
 public:
  // Captures any current value before changing it, so the destructor can put back exactly what was
  // there; a variable that was missing is kept as nullopt and is restored by unsetting it.
  explicit ScopedEventsVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("VARN_EVENTS")) old_ = std::string(old);
    if (value) {
      ::setenv("VARN_EVENTS", value->c_str(), 1);
    } else {
      ::unsetenv("VARN_EVENTS");
    }
  }
  // Runs at the end of each block in the tests below, so one block's value never leaks into the
  // next block or into later tests of the process.
  ~ScopedEventsVariable() {
    if (old_) {
      ::setenv("VARN_EVENTS", old_->c_str(), 1);
    } else {
      ::unsetenv("VARN_EVENTS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Returns an empty list for a directory that does not exist instead of letting directory_iterator
// throw, so a test can count the files of a feed directory that was never created.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

TEST(EventsSetting, OffValuesAreTrimmedAndCaseInsensitiveAnythingElseIsOn) {
  TempDir root;  // no .varn here: a set variable does not need one
  const fs::path expected = root.path() / ".varn" / "events";
  struct Case {
    std::string value;
    bool on;
  };
  // The value goes straight to resolve_events_dir, so the environment is not touched here; the off
  // values differ from "off", "false" or "0" only by surrounding white space or letter case, and
  // the feed is on as soon as any other character remains, even one inside the word.
  const std::vector<Case> cases = {
      {"", false},
      {"0", false},
      {"off", false},
      {"OFF", false},
      {"  Off  ", false},
      {"FALSE", false},
      {"fAlSe", false},
      {"\t\n0\r ", false},
      {"\xC2\xA0off\xE3\x80\x80", false},    // no-break space, ideographic space
      {"\xE2\x80\x83 false\xE2\x80\xA8", false},  // em space, line separator
      {"   ", false},
      {"1", true},
      {"yes", true},
      {"on", true},
      {"true", true},
      {"/tmp/elsewhere", true},  // never names a directory
      {"offf", true},
      {"o ff", true},
      {"0 0", true},
      {"\xEF\xBC\xAF\xEF\xBC\xA6\xEF\xBC\xA6", true},  // full-width OFF is not ASCII
      {"\xE2\x80\x8Boff", true},                      // zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("VARN_EVENTS='" + c.value + "'");
    // With a set value the answer never depends on .varn: an on value always resolves to
    // root/.varn/events, although root has no .varn at all.
    const auto dir = resolve_events_dir(root.path(), c.value);
    if (c.on) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(*dir, expected);
    } else {
      EXPECT_FALSE(dir.has_value());
    }
  }
}

TEST(EventsSetting, UnsetFollowsTheVarnDirectory) {
  TempDir root;
  // root starts empty, so an unset variable with no .varn means off.
  EXPECT_FALSE(resolve_events_dir(root.path(), std::nullopt).has_value());

  // A regular file named .varn does not switch the feed on; only a directory, or a link that
  // resolves to one, does.
  std::ofstream(root / ".varn") << "a file, not a directory";
  EXPECT_FALSE(resolve_events_dir(root.path(), std::nullopt).has_value());
  fs::remove(root / ".varn");

  // A link to a directory counts as the directory.
  fs::create_directory(root / "real-varn");
  fs::create_directory_symlink(root / "real-varn", root / ".varn");
  // The path returned keeps the link's own name .varn, not the real-varn directory it points to.
  EXPECT_EQ(resolve_events_dir(root.path(), std::nullopt), root.path() / ".varn" / "events");
  fs::remove(root / ".varn");

  // A dangling link does not.
  fs::create_directory_symlink(root / "missing", root / ".varn");
  EXPECT_FALSE(resolve_events_dir(root.path(), std::nullopt).has_value());
  fs::remove(root / ".varn");

  fs::create_directory(root / ".varn");
  // With a real directory the unset case resolves to the events path below it, even though that
  // events directory does not exist yet.
  EXPECT_EQ(resolve_events_dir(root.path(), std::nullopt), root.path() / ".varn" / "events");
  // A set variable overrides the directory both ways.
  EXPECT_FALSE(resolve_events_dir(root.path(), std::string("off")).has_value());
}

TEST(EventsSetting, ReadsTheVariableAndTreatsInvalidUtf8AsUnset) {
  {
    ScopedEventsVariable unset(std::nullopt);
    // read_events_setting only reads: an unset variable gives nullopt, and a set value comes back
    // untrimmed, leaving trimming and case to resolve_events_dir.
    EXPECT_EQ(read_events_setting(), std::nullopt);
  }
  {
    ScopedEventsVariable set(std::string(" Off "));
    EXPECT_EQ(read_events_setting(), std::optional<std::string>(" Off "));
  }
  {
    ScopedEventsVariable empty(std::string(""));
    // An empty value is set, not unset, and resolve_events_dir treats it as off.
    EXPECT_EQ(read_events_setting(), std::optional<std::string>(""));
  }
  {
    // These bytes are not valid UTF-8, so the variable reads as unset rather than as an on value.
    ScopedEventsVariable invalid(std::string("o\xFF" "f"));
    EXPECT_EQ(read_events_setting(), std::nullopt);
  }
}

TEST(EventFileName, IsElevenOrMoreHexDigitsDashFourHexDigits) {
  // The millisecond part is padded with zeros to at least 11 hex digits and the random part to
  // exactly 4: 0 gives eleven zeros and 0x3fa gives "03fa"; wider values, such as the 13-digit one
  // or the 16 digits of the largest u64, are written in full, never cut.
  EXPECT_EQ(event_file_stem(0, 0), "00000000000-0000");
  EXPECT_EQ(event_file_stem(0x192a5c3e10b, 0x3fa), "192a5c3e10b-03fa");
  EXPECT_EQ(event_file_stem(0xabcdef0123456ull, 0xffff), "abcdef0123456-ffff");
  EXPECT_EQ(event_file_stem(18446744073709551615ull, 1), "ffffffffffffffff-0001");
  EXPECT_FALSE(is_stem_form("192a5c3e10-03fa"));   // the checker itself: too few digits
  EXPECT_FALSE(is_stem_form("192a5c3e10B-03fa"));  // upper case

  TempDir dir;
  // With the default sources open_event_file creates the file itself in the given directory and
  // returns its stem; the count of one file shows nothing else is left there.
  auto file = open_event_file(dir.path());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(is_stem_form(file->stem)) << file->stem;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / (file->stem + ".ndjson")));
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

// A clock and random source that replay fixed values and count the readings.
struct ScriptedSources {
  // Replayed in order by sources(); once a list is used up its last value repeats.
  std::vector<std::uint64_t> clock;
  std::vector<std::uint16_t> random;
  int clock_reads = 0;
  int random_reads = 0;

  EventFeedSources sources() {
    // The lambdas capture this, so the ScriptedSources must outlive the sources it returns; each
    // reading indexes with the count before incrementing it, so the counters tell how many
    // readings were taken.
    return EventFeedSources{
        [this] { return clock[std::min<size_t>(clock_reads++, clock.size() - 1)]; },
        [this] { return random[std::min<size_t>(random_reads++, random.size() - 1)]; },
    };
  }
};

TEST(EventFileName, AnExistingNameIsTriedAgainWithNewValuesUpToThreeTimes) {
  TempDir dir;
  // Pre-creating the files for the first two (clock, random) pairs forces the first two tries to
  // collide.
  std::ofstream(dir / (event_file_stem(1000, 1) + ".ndjson")) << "taken";
  std::ofstream(dir / (event_file_stem(1001, 2) + ".ndjson")) << "taken";
  ScriptedSources scripted{{1000, 1001, 1002}, {1, 2, 3}};
  auto file = open_event_file(dir.path(), scripted.sources());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->stem, event_file_stem(1002, 3));
  // One clock reading per try: two collisions and then the name that was free.
  EXPECT_EQ(scripted.clock_reads, 3);
  // The taken files are left as they were.
  std::ifstream taken(dir / (event_file_stem(1000, 1) + ".ndjson"));
  std::string text;
  std::getline(taken, text);
  EXPECT_EQ(text, "taken");
}

TEST(EventFileName, ThreeCollisionsGiveUpWithTheExistsError) {
  TempDir dir;
  std::ofstream(dir / (event_file_stem(7, 7) + ".ndjson")) << "taken";
  // Single-value lists repeat forever, so every try builds the same taken name.
  ScriptedSources frozen{{7}, {7}};
  auto file = open_event_file(dir.path(), frozen.sources());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::file_exists);
  // Three tries and no fourth, each reading both sources once.
  EXPECT_EQ(frozen.clock_reads, 3);
  EXPECT_EQ(frozen.random_reads, 3);
}

TEST(EventFileName, AnyOtherErrorGivesUpAtOnce) {
  TempDir dir;
  ScriptedSources scripted{{1, 2, 3}, {1, 2, 3}};
  // The parent directory is missing, so creation fails with an error other than file_exists and
  // open_event_file returns it after the first try instead of retrying.
  auto file = open_event_file(dir.path() / "no-such-dir", scripted.sources());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(scripted.clock_reads, 1);
}

class OpenEventSinkFailure : public ::testing::Test {
 protected:
  // Declared before scoped_, so the capturing sink exists when ScopedSink installs it; log records
  // written during a test collect in logs_.
  std::shared_ptr<log::CapturingSink> logs_ = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped_{logs_};
  TempDir root_;
};

TEST_F(OpenEventSinkFailure, FeedOffCreatesNothingAndLogsNothing) {
  // Unset with no .varn directory, and a padded upper-case false value, are both off.
  EXPECT_EQ(open_event_sink(root_.path(), std::nullopt), nullptr);
  EXPECT_EQ(open_event_sink(root_.path(), std::string(" FALSE ")), nullptr);
  fs::create_directory(root_ / ".varn");
  // Even with .varn present, a set off value wins and nothing is created below .varn.
  EXPECT_EQ(open_event_sink(root_.path(), std::string("0")), nullptr);
  EXPECT_FALSE(fs::exists(root_ / ".varn" / "events"));
  EXPECT_TRUE(logs_->records().empty());
}

TEST_F(OpenEventSinkFailure, ThreeNameCollisionsDisableTheFeedWithAWarning) {
  const fs::path events = root_.path() / ".varn" / "events";
  fs::create_directories(events);
  // An empty file takes the only name the frozen sources can produce.
  std::ofstream(events / (event_file_stem(0x1234, 0xbeef) + ".ndjson")) << "";
  ScriptedSources frozen{{0x1234}, {0xbeef}};

  // open_event_sink reports the failure as a null sink plus one warning, not as an error value.
  EXPECT_EQ(open_event_sink(root_.path(), std::nullopt, frozen.sources()), nullptr);

  const auto warnings = logs_->find(log::Level::warn, "event sink unavailable; live events disabled");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "varnrun_core::events");
  ASSERT_NE(warnings[0].field("dir"), nullptr);
  EXPECT_EQ(*warnings[0].field("dir"), events.string());
  ASSERT_NE(warnings[0].field("error"), nullptr);
  // The error field holds the text of the file_exists error, the same error open_event_file
  // returned in the collision test above.
  EXPECT_EQ(*warnings[0].field("error"), std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(frozen.clock_reads, 3);
  EXPECT_EQ(files_in(events).size(), 1u);  // only the file that was there
}

TEST_F(OpenEventSinkFailure, AnUncreatableDirectoryDisablesTheFeedWithAWarning) {
  // A regular file named .varn makes creating .varn/events impossible, whatever the variable says.
  std::ofstream(root_ / ".varn") << "a file where the directory should be";
  EXPECT_EQ(open_event_sink(root_.path(), std::string("1")), nullptr);
  const auto warnings = logs_->find(log::Level::warn, "event sink unavailable; live events disabled");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("dir"), (root_.path() / ".varn" / "events").string());
  // Here the text is only required to be present, not equal to one error's message as in the
  // collision case.
  EXPECT_FALSE(warnings[0].field("error")->get<std::string>().empty());
}

}  // namespace
}  // namespace varn
