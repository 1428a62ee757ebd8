// Helpers shared by the GoogleTest suites: temporary directories that remove
// themselves, waiting for a forked child, and the URL of the throwaway
// PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

namespace varn::testing {

// A fresh directory under VARN_TEST_TMPDIR (or the system's), removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("VARN_TEST_TMPDIR");
    std::filesystem::path root = base != nullptr ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::random_device rd;
    for (;;) {
      path_ = root / ("varn-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The exit status of a forked child (128 + the signal when a signal ended
// it), or -1 after killing a child that did not end within `limit`.
inline int wait_for_child(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace varn::testing

// Yields the throwaway server's URL into `var`, or skips the test when none is
// running (fails instead under CI=true, where a missing server is an error).
#define VARN_REQUIRE_POSTGRES(var)                                                   \
  std::string var;                                                                   \
  do {                                                                               \
    const char* url_ = std::getenv("VARN_TEST_POSTGRES_URL");                        \
    if (url_ == nullptr || *url_ == '\0') {                                          \
      if (::varn::testing::running_in_ci()) FAIL() << "VARN_TEST_POSTGRES_URL unset in CI"; \
      GTEST_SKIP() << "no PostgreSQL server (run under scripts/with-postgres)";      \
    }                                                                                \
    var = url_;                                                                      \
  } while (0)
