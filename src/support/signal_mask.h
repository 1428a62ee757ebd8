// The signals a program handles (Ctrl-C, termination, hang-up, the user
// signals, alarms, child and window changes) are for its own threads: a
// signal sent to the process reaches a thread that does not block it, and
// one of the core's threads taking it would leave the program's main thread
// asleep in its event loop, never told. A thread the core starts inherits
// the mask of the thread that starts it; this scope blocks those signals on
// the starting thread while it starts one, and puts its mask back after.
//
//   { ProgramSignalsBlocked blocked; thread_ = std::thread(...); }
//
// Synchronous signals (a fault's SIGSEGV, SIGBUS, SIGFPE, SIGILL) stay
// unblocked: they go to the thread that caused them.
#pragma once

#include <csignal>

namespace varn {

class ProgramSignalsBlocked {
 public:
  ProgramSignalsBlocked() noexcept;
  ~ProgramSignalsBlocked();
  ProgramSignalsBlocked(const ProgramSignalsBlocked&) = delete;
  ProgramSignalsBlocked& operator=(const ProgramSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace varn
