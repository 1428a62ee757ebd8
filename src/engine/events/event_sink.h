// EventSink: the emitting end of one engine's live feed. Owned by the engine
// (at most one per engine, released last of its members); any thread may emit
// and flush.
//
// `emit` takes the next sequence number and queues the event for the writer
// thread under one short mutex, so the lines of the file appear in strictly
// increasing seq without gaps; it never waits for the disk. `flush` waits (at
// most five seconds, outside the mutex) until the writer has written and
// flushed everything emitted before it. Destroying the sink queues a shutdown
// behind everything emitted and joins the writer. After the writer has ended,
// emits still hand out sequence numbers but their events are dropped, and
// flush returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/events/event_channel.h"
#include "engine/events/live_event.h"
#include "engine/events/trace_ref.h"
#include "support/poison_lock.h"

namespace varn {

class EventSink {
 public:
  static constexpr std::chrono::seconds kFlushTimeout{5};

  // A sink with the given run id whose events go to `sender`, served by
  // `writer` (joined at shutdown; may be a non-joinable thread when the
  // receiving end is served elsewhere). The first seq is 0.
  EventSink(std::string run_id, EventSender sender, std::thread writer);
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  ~EventSink();

  // The feed's run id: the file's name without its extension.
  const std::string& run_id() const noexcept { return run_id_; }

  // The TraceRef of the line with this seq.
  TraceRef trace_ref(std::uint64_t seq) const { return TraceRef{run_id_, seq}; }

  // Queues {v 1, seq, ms, event} and gives its seq. Throws InternalError
  // "event sink lock poisoned" when a holder of the sink mutex failed.
  std::uint64_t emit(std::uint64_t ms, LiveEvent event);

  // Returns when everything emitted before the call is written and flushed,
  // or after kFlushTimeout, or at once when the writer is gone. Reports
  // nothing. Throws InternalError "event sink lock poisoned" as emit.
  void flush();

  // Queues the shutdown message (even when the sink mutex is poisoned) and
  // joins the writer. Called by the destructor; later calls do nothing useful
  // but are harmless. Must not race with emit or flush.
  void shutdown() noexcept;

 private:
  const std::string run_id_;
  PoisonMutex<std::uint64_t> next_seq_;  // guards the seq and, by being held, the send order
  EventSender sender_;                   // thread-safe; sent to only under next_seq_
  std::thread writer_;
};

}  // namespace varn
