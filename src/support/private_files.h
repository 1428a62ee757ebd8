// Directories and files that only their owner may read: the journal (every
// step's payload, cached responses, tokens among them) and the event feed.
//
// What the core creates is created owner-only whatever the process umask:
// directories 0700, files 0600. What already exists keeps its mode; the core
// never changes what a user set up.
//
// Thread safety: plain functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace varn {

inline constexpr std::filesystem::perms kPrivateDirMode = std::filesystem::perms::owner_all;  // 0700
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;  // 0600

// Creates `dir` and every missing directory above it, each 0700; existing
// ones are left as they are. The operating system's error on failure (a
// file in the way is not_a_directory), as std::filesystem::create_directories
// reports it.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Opens `path` for writing, creating it 0600; fails with file_exists when
// it exists. Returns the descriptor (close-on-exec), or -1 with `error` set.
int create_private_file(const std::filesystem::path& path, std::error_code& error);

// Creates `path` as an empty 0600 file when nothing is there yet, so that a
// store opened on it afterwards (SQLite, which gives its side files the main
// file's mode) keeps it owner-only. An existing path, and any failure, leaves
// things to the store's own open, which reports its own error.
void precreate_private_file(const std::filesystem::path& path) noexcept;

}  // namespace varn
