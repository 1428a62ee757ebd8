#include "engine/events/event_sink.h"

#include <future>
#include <system_error>
#include <utility>

#include "support/blocking.h"
#include "support/forced_unwind.h"

namespace varn {

EventSink::EventSink(std::string run_id, EventSender sender, std::thread writer)
    : run_id_(std::move(run_id)),
      next_seq_("event sink lock poisoned", std::uint64_t{0}),
      sender_(std::move(sender)),
      writer_(std::move(writer)) {}

EventSink::~EventSink() { shutdown(); }

std::uint64_t EventSink::emit(std::uint64_t ms, LiveEvent event) {
  // Built before the lock so that the critical section is only the seq and
  // one move into the queue.
  SinkMessage message(std::in_place_type<EventRecord>, EventRecord{1, 0, ms, std::move(event)});
  auto next = next_seq_.lock();
  const std::uint64_t seq = (*next)++;
  std::get<EventRecord>(message).seq = seq;
  // A gone writer drops the event; the seq stays used.
  (void)sender_.send(std::move(message));
  return seq;
}

void EventSink::flush() {
  before_blocking();
  std::promise<void> ack;
  std::future<void> acknowledged = ack.get_future();
  {
    auto hold = next_seq_.lock();
    if (!sender_.send(FlushRequest{std::move(ack)})) return;  // writer gone
  }
  // A time-out, or the request dropped unanswered, ends the wait all the same.
  (void)acknowledged.wait_for(kFlushTimeout);
}

void EventSink::shutdown() noexcept {
  // Not under the sink mutex: it may be poisoned, and the sender is thread-safe.
  try {
    (void)sender_.send(Shutdown{});
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    // Out of memory queueing the message: close our end instead, which also
    // ends the writer once it has drained the queue.
    sender_ = EventSender();
  }
  if (writer_.joinable()) {
    try {
      writer_.join();
    } catch (const std::system_error&) {
      // Joining from the writer itself: nothing sensible is left to do.
    }
  }
}

}  // namespace varn
