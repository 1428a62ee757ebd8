#include "support/exit_gate.h"

#include <pthread.h>

#include <atomic>

namespace varn {
namespace {

// `inside` counts the scopes between their check of `closed` and their end;
// both are sequentially consistent, so a scope either sees the gate closed
// or is counted before the closer looks. Never destroyed (atomics only).
std::atomic<bool> closed{false};
std::atomic<int> inside{0};
thread_local int own_scopes = 0;  // this thread's scopes that entered

void leave() noexcept {
  if (inside.fetch_sub(1) == 1 && closed.load()) inside.notify_all();
}

// A forked child has only the forking thread: the others' scopes are gone.
void after_fork_in_child() noexcept { inside.store(own_scopes); }

const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace

TeardownScope::TeardownScope() noexcept {
  (void)fork_handler_registered;
  inside.fetch_add(1);
  // A scope nested in one that entered goes on: the closer waits for the
  // outer one anyway.
  entered_ = own_scopes > 0 || !closed.load();
  if (entered_) {
    ++own_scopes;
  } else {
    leave();
  }
}

TeardownScope::~TeardownScope() {
  if (!entered_) return;
  --own_scopes;
  leave();
}

void close_exit_gate() noexcept {
  closed.store(true);
  // The closing thread's own scopes (if it closes from inside one) are not
  // waited for.
  for (int count = inside.load(); count > own_scopes; count = inside.load()) inside.wait(count);
}

bool exit_gate_closed() noexcept { return closed.load(); }

}  // namespace varn
