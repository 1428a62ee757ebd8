// The flow methods of VarnCore: enter_flow, exit_flow, journal_time,
// journal_random and recorded_idempotency_key. Each takes the pieces of the
// handle it needs (FlowMethodTarget) and its fast-call arguments, and runs
// with the interpreter lock held except where it waits: for `runtime`, for
// the flow slot, for journal I/O (through the blocking hook), for completing
// and tearing down a flow.
//
// Inside an effect (synchronous, or the task of a guarded asynchronous one)
// no method waits for the slot, which the step running that effect holds:
// enter_flow and exit_flow refuse, recorded_idempotency_key answers None, and
// the value steps return their input (asynchronous effects: only while a
// flow is open; else "called outside a flow").
#pragma once

#include "python/convert/py_ref.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace varn::python {

struct ActiveFlowSlot;

// VARN-E040's text when a handle without a journal is asked for a flow or
// the journal's history.
inline constexpr std::string_view kNoJournal =
    "Tier 2 durable flows require a native core with a journal; this core is in-memory. Pass a journal_path (the "
    "front end attaches one under .varn/).";

struct FlowMethodTarget {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<ActiveFlowSlot> active_flow;
  std::timed_mutex* runtime = nullptr;  // the handle's `runtime` mutex
};

PyObject* enter_flow(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* exit_flow(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* journal_time(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* journal_random(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* recorded_idempotency_key(const FlowMethodTarget& target, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

// The lease holder of this process: "pid-{pid}-{nonce}", the nonce 16
// lower-case hex digits from the operating system's random source, drawn
// once per process (and again in a fork child), so that processes whose pid
// namespaces give them the same number never share a lease.
std::string flow_lease_holder();

// `text` as a quoted literal: between double quotes, `"` and `\` escaped,
// tab, CR and LF as \t \r \n, other non-printable code points (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020) as
// \u{hex}. Code points, so a lone surrogate is shown too.
std::string quoted_literal(const std::u32string& text);

}  // namespace varn::python
