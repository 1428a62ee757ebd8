// A file descriptor owned by one object, and the buffered writer through which
// the live feed's writer thread writes its file.
//
// `BufferedFileWriter` gathers small writes in a fixed buffer (8192 bytes for
// the feed) and hands them to the operating system when the buffer would
// overflow and on `flush`; a write at least as large as the buffer goes
// straight to the file. It is used by one thread at a time (the writer thread
// owns it). Errors are reported as std::error_code; after a failed flush the
// bytes not yet written stay buffered and are tried again by the next write or
// flush, so a passing error loses no accepted line.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace varn {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class BufferedFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit BufferedFileWriter(UniqueFd file, std::size_t capacity = kDefaultCapacity);
  BufferedFileWriter(BufferedFileWriter&&) noexcept = default;
  BufferedFileWriter& operator=(BufferedFileWriter&&) noexcept = default;
  // Closes the file without flushing; call flush first to keep buffered bytes.
  ~BufferedFileWriter() = default;

  // Accepts all of `data` or fails. Data that fits is only buffered.
  std::error_code write_all(std::string_view data);

  // Writes out everything buffered.
  std::error_code flush();

  // Flushes nothing; closes the file.
  void close() noexcept { file_.reset(); }

  std::size_t buffered() const noexcept { return size_; }

 private:
  UniqueFd file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace varn
