/*
 * Decides whether the live feed is on, then creates its directory and a uniquely named file and
 * starts the writer thread whose sender the new EventSink keeps. open_event_sink runs these steps
 * in order and stops at the first failure. The file's stem, made from a wall-clock reading and a
 * random value, is the run id carried by the first event.
 */
#include "engine/events/event_feed.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/events/event_writer.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/text.h"

namespace varn {
namespace {

constexpr int kFileNameTries = 3;

void warn_unavailable(const std::filesystem::path& dir, const std::error_code& error) {
  VARN_WARN(kEventsLogTarget, "event sink unavailable; live events disabled", {"dir", Json(dir.string())},
            {"error", Json(error.message())});
}

}  // namespace

std::optional<std::string> read_events_setting() {
  const char* value = std::getenv("VARN_EVENTS");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 counts as unset, so the feed then follows the .varn directory
  // test.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path events_root() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (error) return std::filesystem::path(".");
  return cwd;
}

std::optional<std::filesystem::path> resolve_events_dir(const std::filesystem::path& root,
                                                        const std::optional<std::string>& setting) {
  const auto varn_dir = root / ".varn";
  if (!setting) {
    std::error_code error;
    // With no setting, an error while checking the directory counts the same as the directory
    // being absent.
    if (!std::filesystem::is_directory(varn_dir, error)) return std::nullopt;  // follows links
  } else {
    const std::string_view value = trim_white_space(*setting);
    // Because the empty string is an off value, a variable that is set but blank after trimming
    // switches the feed off instead of falling back to the directory test.
    for (std::string_view off : {"", "0", "off", "false"}) {
      if (ascii_iequals(value, off)) return std::nullopt;
    }
  }
  return varn_dir / "events";
}

std::uint64_t wall_clock_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count; clamping it to 0 keeps the unsigned cast
  // from wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint16_t random_u16() noexcept {
  std::uint16_t value = 0;
  if (::getentropy(&value, sizeof value) == 0) return value;
  // No entropy source: the clock's low bits still make a collision unlikely.
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint16_t>(ns ^ (ns >> 16) ^ ::getpid());
}

std::string event_file_stem(std::uint64_t wall_ms, std::uint16_t random) {
  // Example: wall_ms 0x18f2a3b4c5d and random 0x7 give "18f2a3b4c5d-0007"; a reading with more
  // than eleven hex digits makes the stem wider.
  return fmt::format("{:011x}-{:04x}", wall_ms, random);
}

std::expected<EventFile, std::error_code> open_event_file(const std::filesystem::path& dir,
                                                          const EventFeedSources& sources) {
  for (int attempt = 1;; ++attempt) {
    std::string stem = event_file_stem(sources.wall_ms(), sources.random());
    const auto path = dir / (stem + ".ndjson");
    std::error_code error;
    const int fd = create_private_file(path, error);
    if (fd >= 0) return EventFile{UniqueFd(fd), std::move(stem)};
    if (error != std::errc::file_exists || attempt == kFileNameTries) return std::unexpected(error);
  }
}

std::unique_ptr<EventSink> open_event_sink() { return open_event_sink(events_root(), read_events_setting()); }

std::unique_ptr<EventSink> open_event_sink(const std::filesystem::path& root,
                                           const std::optional<std::string>& setting,
                                           const EventFeedSources& sources) {
  const auto dir = resolve_events_dir(root, setting);
  // A feed that is switched off returns no sink and logs nothing; only the failures below warn.
  if (!dir) return nullptr;  // off, silently

  const std::error_code error = create_private_directories(*dir);
  if (error) {
    warn_unavailable(*dir, error);
    return nullptr;
  }
  auto file = open_event_file(*dir, sources);
  if (!file) {
    warn_unavailable(*dir, file.error());
    return nullptr;
  }
  BufferedFileWriter out(std::move(file->file), BufferedFileWriter::kDefaultCapacity);
  // The clock is read again here for run_start, separately from the reading that named the file.
  const std::uint64_t wall_ms = sources.wall_ms();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto writer = spawn_event_writer(std::move(out));
  if (!writer) {
    warn_unavailable(*dir, writer.error());
    return nullptr;
  }
  auto sink = std::make_unique<EventSink>(file->stem, std::move(writer->sender), std::move(writer->thread));
  // Emitted before the sink is handed back, so run_start is queued ahead of any engine event; its
  // ms is 0, not an engine clock reading.
  sink->emit(0, event::RunStart{file->stem, wall_ms, pid});
  return sink;
}

}  // namespace varn
