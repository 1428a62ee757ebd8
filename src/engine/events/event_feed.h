// Opening the live feed: whether it is on (the VARN_EVENTS variable and the
// project's .varn directory), where its file goes, the file's name, and the
// sink with its writer thread. The engine calls `open_event_sink()` once when
// it is built; every failure here is logged once as a warning and leaves the
// engine without a feed, never failing the engine.
//
// The pieces take the root directory, the variable's value, the wall clock and
// the random source as arguments so that they can be exercised without
// touching the process's current directory or environment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/events/buffered_file_writer.h"
#include "engine/events/event_sink.h"

namespace varn {

inline constexpr std::string_view kEventsLogTarget = "varnrun_core::events";

// The value of VARN_EVENTS, or none when it is unset or not valid UTF-8.
std::optional<std::string> read_events_setting();

// The current directory, or "." when it cannot be read.
std::filesystem::path events_root();

// The feed's directory, root/.varn/events, or none when the feed is off.
// `setting` none: on only when root/.varn is a directory (links followed).
// Otherwise, after trimming Unicode white space: "", "0", "off" and "false"
// (ASCII letters in any case) switch it off, anything else on (the value
// never names a directory).
std::optional<std::filesystem::path> resolve_events_dir(const std::filesystem::path& root,
                                                        const std::optional<std::string>& setting);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_ms() noexcept;

// A random 16-bit value from the operating system's source.
std::uint16_t random_u16() noexcept;

// The clock and random source that name the feed file; tests swap them.
struct EventFeedSources {
  std::function<std::uint64_t()> wall_ms = wall_clock_ms;
  std::function<std::uint16_t()> random = random_u16;
};

// A feed file just created and its stem (the run id).
struct EventFile {
  UniqueFd file;
  std::string stem;
};

// The stem for a clock reading and a random value: "{:011x}-{:04x}".
std::string event_file_stem(std::uint64_t wall_ms, std::uint16_t random);

// Creates a new file "<stem>.ndjson" in `dir` for writing, failing if it
// exists. An existing name is tried again with a new reading and random value,
// three tries in all; any other error gives up at once.
std::expected<EventFile, std::error_code> open_event_file(const std::filesystem::path& dir,
                                                          const EventFeedSources& sources = {});

// The engine's sink from the process's current directory and environment, or
// none (feed off, or a warning logged under kEventsLogTarget).
std::unique_ptr<EventSink> open_event_sink();

// The same from explicit inputs. When the feed is on: creates the directory,
// opens the file, starts the writer and emits run_start {run: the stem,
// wall_ms, pid} with ms 0 as seq 0. A failure logs at WARN "event sink
// unavailable; live events disabled" with the fields dir and error.
std::unique_ptr<EventSink> open_event_sink(const std::filesystem::path& root,
                                           const std::optional<std::string>& setting,
                                           const EventFeedSources& sources = {});

}  // namespace varn
