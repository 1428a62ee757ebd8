// The exit gate: teardown that must not overlap the process's exit.
//
// Some teardown ends threads that used libraries with exit-time cleanup. A
// PostgreSQL journal's connection workers have used OpenSSL (the client
// draws its authentication nonces there), and a thread that used OpenSSL
// frees its OpenSSL thread state as it ends; OPENSSL_cleanup, an exit
// handler, frees every thread's state too, so a worker ending while exit()
// runs the handlers frees the same memory twice. That happens when the last
// reference to such a journal is dropped off the main thread (by a shared
// run time's worker finishing an awaited call, or a daemon thread) while the
// main thread is ending the process.
//
// Such teardown runs inside a TeardownScope. Once the program's own code has
// ended (the binding closes the gate when the interpreter has finalised,
// before exit handlers run), close_exit_gate() waits for the teardowns inside
// to leave, and every later scope is refused: its owner leaves what it would
// have torn down as it is (threads parked, memory held) for the process's end.
//
// Thread safety: any thread. A child of fork() starts with the teardowns of
// its forking thread only.
#pragma once

namespace varn {

class TeardownScope {
 public:
  TeardownScope() noexcept;
  ~TeardownScope();
  TeardownScope(const TeardownScope&) = delete;
  TeardownScope& operator=(const TeardownScope&) = delete;

  // False when the gate was closed (and this thread is in no teardown that
  // entered before): tear nothing down.
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

// Closes the gate and waits until no teardown is inside. Idempotent.
void close_exit_gate() noexcept;

bool exit_gate_closed() noexcept;

}  // namespace varn
