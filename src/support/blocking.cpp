#include "support/blocking.h"

namespace varn {
namespace {

thread_local BlockingHook* current_hook = nullptr;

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
  current_hook = hook;
}

BlockingHookScope::~BlockingHookScope() { current_hook = previous_; }

}  // namespace varn
