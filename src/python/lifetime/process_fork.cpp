#include "python/lifetime/process_fork.h"

#include <pthread.h>

#include <atomic>

#include "python/lifetime/call_gil.h"

namespace varn::python {
namespace {

std::atomic<std::uint64_t> generation{0};

// In the child, on its only thread, before fork returns there.
void bump_in_child() noexcept {
  generation.fetch_add(1, std::memory_order_relaxed);
  forget_main_thread();  // the forking thread is the child's main thread
}

// Registered when the library is loaded, before any handle exists.
const int registered = pthread_atfork(nullptr, nullptr, &bump_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace varn::python
