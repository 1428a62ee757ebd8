#include "python/lifetime/process_fork.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "python/lifetime/call_gil.h"
#include "support/exit_gate.h"

namespace varn::python {
namespace {

std::atomic<std::uint64_t> generation{0};

constexpr std::string_view kCoreThreadPrefix = "varn-";  // every thread of the core is named so
constexpr auto kProgramEndPoll = std::chrono::milliseconds(20);

// True when every thread of the process but the calling one is one of the
// core's own (by name). A thread that cannot be read counts as the
// program's: the check errs towards waiting.
bool only_core_threads_left() noexcept {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  const std::string self = std::to_string(::gettid());
  bool only_core = true;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string_view tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    char name[32] = {};
    const std::string path = "/proc/self/task/" + std::string(tid) + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    const ssize_t got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (got <= 0 || !std::string_view(name, static_cast<std::size_t>(got)).starts_with(kCoreThreadPrefix)) {
      only_core = false;
      break;
    }
  }
  ::closedir(tasks);
  return only_core;
}

// A child of a fork made by a thread other than the main one runs its
// program on that thread alone, and nothing finalises the interpreter when
// the thread ends (its function returns, SystemExit ends it): the process
// would end, as by exit(0), when its last thread does. The core's threads
// (a journal's workers, a heartbeat, a feed's writer, the shared run time)
// never end by themselves, so they must not be the ones left: when the
// forking thread ends, the child exits once only core threads remain.
pthread_key_t forking_thread_key;
const bool forking_thread_key_made = pthread_key_create(&forking_thread_key, [](void*) {
  while (!only_core_threads_left()) std::this_thread::sleep_for(kProgramEndPoll);
  close_exit_gate();
  std::exit(0);
}) == 0;

// In the child, on its only thread, before fork returns there.
void bump_in_child() noexcept {
  generation.fetch_add(1, std::memory_order_relaxed);
  forget_main_thread();  // the forking thread is the child's main thread
  // Its end is the program's end. A child forked by the main thread ends
  // through exit(), which runs no thread-specific destructor.
  if (forking_thread_key_made) (void)pthread_setspecific(forking_thread_key, &forking_thread_key);
}

// Registered when the library is loaded, before any handle exists.
const int registered = pthread_atfork(nullptr, nullptr, &bump_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace varn::python
