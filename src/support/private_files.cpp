#include "support/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varn {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Top down, so that each new directory is made 0700 by this process; the
  // ones that exist are only looked at.
  fs::path prefix;
  for (const fs::path& part : dir) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    prefix /= part;
    std::error_code ignored;
    if (fs::is_directory(prefix, ignored)) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken owner bits away: this directory is ours.
      if (::chmod(prefix.c_str(), 0700) != 0) return last_error();
      continue;
    }
    const int error = errno;
    if (error == EEXIST) {
      if (fs::is_directory(prefix, ignored)) continue;  // made by someone else meanwhile
      return std::make_error_code(std::errc::not_a_directory);
    }
    return std::error_code(error, std::system_category());
  }
  return {};
}

int create_private_file(const std::filesystem::path& path, std::error_code& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = last_error();
    return -1;
  }
  // The umask may have taken owner bits away: the file is new and ours.
  if (::fchmod(fd, 0600) != 0) {
    error = last_error();
    ::close(fd);
    return -1;
  }
  error.clear();
  return fd;
}

void precreate_private_file(const std::filesystem::path& path) noexcept {
  std::error_code error;
  const int fd = create_private_file(path, error);
  if (fd >= 0) ::close(fd);
}

}  // namespace varn
