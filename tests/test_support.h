// Helpers shared by the GoogleTest suites: temporary directories that remove
// themselves, and the URL of the throwaway PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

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
