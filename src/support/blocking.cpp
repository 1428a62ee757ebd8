#include "support/blocking.h"

#include <atomic>

namespace varn {
namespace {

thread_local BlockingHook* current_hook = nullptr;

// Threads inside a scope with a hook (a scope nested inside another counts
// once: only a scope that installs the thread's first hook counts).
std::atomic<int> hooked_threads_now{0};

}  // namespace

void before_blocking() noexcept {
  if (current_hook != nullptr) current_hook->before_blocking();
}

std::chrono::milliseconds wait_poll_interval() noexcept {
  return current_hook != nullptr ? current_hook->poll_interval() : std::chrono::milliseconds::zero();
}

bool has_blocking_hook() noexcept { return current_hook != nullptr; }

bool wait_interrupted() noexcept { return current_hook != nullptr && current_hook->interrupted(); }

BlockingHookScope::BlockingHookScope(BlockingHook* hook) noexcept : previous_(current_hook) {
  if (previous_ == nullptr && hook != nullptr) hooked_threads_now.fetch_add(1, std::memory_order_relaxed);
  current_hook = hook;
}

BlockingHookScope::~BlockingHookScope() {
  if (previous_ == nullptr && current_hook != nullptr) hooked_threads_now.fetch_sub(1, std::memory_order_relaxed);
  current_hook = previous_;
}

int hooked_threads() noexcept { return hooked_threads_now.load(std::memory_order_relaxed); }

}  // namespace varn
