/*
 * Implements moving and closing the owned descriptor. It also implements the writer's buffering on
 * top of a loop that repeats short and interrupted writes until every byte is out or an error
 * stops it. flush moves any unwritten tail to the front of the buffer, so the next call resumes
 * where the failure stopped.
 */
#include "engine/events/buffered_file_writer.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace varn {
namespace {

// Writes all of [data, data+size) or fails; `written` counts what went out.
std::error_code write_fully(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  if (fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      // A signal interrupted the write before anything went out, so the same range is tried again.
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    // A write that reports zero bytes would make this loop spin forever, so it is treated as an
    // I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

BufferedFileWriter::BufferedFileWriter(UniqueFd file, std::size_t capacity)
    : file_(std::move(file)), buffer_(new char[capacity]), capacity_(capacity) {}

std::error_code BufferedFileWriter::flush() {
  if (size_ == 0) return {};
  std::size_t written = 0;
  const std::error_code error = write_fully(file_.get(), buffer_.get(), size_, written);
  // Keep what did not go out at the front of the buffer for the next try.
  if (written > 0 && written < size_) std::memmove(buffer_.get(), buffer_.get() + written, size_ - written);
  // Example: 100 bytes buffered and 60 written before an error. The 40 left are moved to the
  // front, and size_ becomes 40.
  size_ -= written;
  return error;
}

std::error_code BufferedFileWriter::write_all(std::string_view data) {
  if (size_ + data.size() > capacity_) {
    if (std::error_code error = flush()) return error;
  }
  if (data.size() >= capacity_) {
    std::size_t written = 0;
    return write_fully(file_.get(), data.data(), data.size(), written);
  }
  std::memcpy(buffer_.get() + size_, data.data(), data.size());
  size_ += data.size();
  return {};
}

}  // namespace varn
