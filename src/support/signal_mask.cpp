/*
 * Blocks the program's asynchronous signals on the calling thread while the object lives, and
 * restores the mask that was in force before.
 */
#include "support/signal_mask.h"

#include <pthread.h>

#include <initializer_list>

namespace varn {

ProgramSignalsBlocked::ProgramSignalsBlocked() noexcept {
  sigset_t program;
  sigemptyset(&program);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH}) {
    sigaddset(&program, signal);
  }
  pthread_sigmask(SIG_BLOCK, &program, &previous_);
}

// SIG_SETMASK puts back exactly the saved set.
ProgramSignalsBlocked::~ProgramSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace varn
