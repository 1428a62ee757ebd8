// The writer channel of the live feed: an unbounded first-in-first-out queue
// of `SinkMessage`s from the sink (the sending end) to the writer thread (the
// receiving end).
//
// Sending never waits for the receiver: it appends under the channel's own
// short mutex and wakes the receiver only when it sleeps. The receiver takes
// all queued messages at once into a private batch and hands them out one by
// one, so a busy writer touches the shared mutex once per batch, not once per
// message. The two queue buffers are swapped back and forth, so in steady
// state sending allocates nothing.
//
// Ends: when the receiver goes, sends fail (the message is dropped, which also
// breaks a flush request's acknowledgement) and messages still queued are
// dropped. When the sender goes, the receiver sees the channel closed once
// the queue is empty. Each end is owned by one object; `send` may be called
// from any thread, the receiver's calls from one thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "engine/events/live_event.h"

namespace varn {

// Asks the writer to flush what it has written and then acknowledge through
// the one-slot channel `ack`. A request dropped unanswered breaks the promise,
// which ends the flusher's wait at once.
struct FlushRequest {
  std::promise<void> ack;
};

// Asks the writer to end after everything queued before it.
struct Shutdown {};

using SinkMessage = std::variant<EventRecord, FlushRequest, Shutdown>;

namespace detail {
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<SinkMessage> queue;
  bool receiver_waiting = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class EventReceiver;

class EventSender {
 public:
  EventSender() = default;
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&& other) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender();

  // Moves the message into the queue; false when the receiver is gone (the
  // message is then left with the caller, never delivered). Thread-safe.
  bool send(SinkMessage&& message);

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel();
  explicit EventSender(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::EventChannelState> state_;
};

class EventReceiver {
 public:
  enum class TryRecv { message, empty, closed };

  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Waits for the next message. Gives a pointer valid until the next call on
  // this receiver (the caller may move from it), or nullptr when the channel
  // is closed and drained.
  SinkMessage* recv();

  // The next message without waiting: `message` (stored in `out`), `empty`
  // (nothing queued now) or `closed`.
  TryRecv try_recv(SinkMessage*& out);

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel();
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
  // Refills the batch from the shared queue; false when there was nothing.
  bool refill();
  // Drops the messages already handed out, keeping the buffer for reuse
  // unless a burst made it large.
  void release_batch() noexcept;
  void close() noexcept;

  std::shared_ptr<detail::EventChannelState> state_;
  std::vector<SinkMessage> batch_;
  std::size_t next_ = 0;
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace varn
