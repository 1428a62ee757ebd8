// The core's warnings and errors, handed to Python's `logging`.
//
// The module installs a log sink for warnings and errors only (records of
// other levels, and spans, stay off as before: nothing is built for them).
// A record may be made on any thread, most often one that does not hold the
// interpreter lock (a journal write inside a step, the lease heartbeat): the
// sink only queues it under a short mutex, never taking the interpreter lock,
// so no core thread ever waits for Python. The queue is drained into
// `logging` by whichever thread next holds the lock at a safe point: the end
// of every method of the module, and the interpreter's exit (an atexit
// function). A method that made a record thus logs it before it returns.
//
// Each record goes to the logger "varn_core.<part>", where <part> is the
// record's target without its "varnrun_core::" prefix and with "::" as "."
// ("varnrun_core::flow" logs to "varn_core.flow"); the level maps to
// logging's WARNING or ERROR; the message carries the record's fields as
// "name=value" after it, and the LogRecord carries them as `varn_fields`
// (a dict) and the target as `varn_target`. With no handler configured,
// logging's last resort prints them to stderr.
//
// Queued records beyond 1000 are counted and dropped; the next drain logs
// how many went.
//
// The sink, the queue and its mutex are never destroyed: a core thread (a
// lease heartbeat, a journal worker) may make a record while exit() runs the
// static destructors; it is queued and never logged.
//
// fork: the queue's mutex is held across a fork, so a child forked while a
// core thread was queueing a record can log; the child's queue starts empty
// (what was queued is the parent's to log).
#pragma once

#include <atomic>

namespace varn::python {

// Installs the sink and registers the exit drain; once per process.
// Needs the interpreter lock. Returns -1 with a Python error set on failure.
int install_log_bridge();

namespace log_detail {
extern std::atomic<bool> g_log_pending;
void drain_core_log_slow() noexcept;
}  // namespace log_detail

// Hands every queued record to logging. Needs the interpreter lock; keeps a
// pending exception as it was. One relaxed load when nothing is queued.
inline void drain_core_log() noexcept {
  if (log_detail::g_log_pending.load(std::memory_order_relaxed)) log_detail::drain_core_log_slow();
}

}  // namespace varn::python
