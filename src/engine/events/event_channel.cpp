#include "engine/events/event_channel.h"

namespace varn {
namespace {
// A batch buffer that grew past this many messages during a burst is freed
// rather than kept for reuse, so one burst does not pin its memory for the
// rest of the run.
constexpr std::size_t kKeptBatchCapacity = 4096;
}  // namespace

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto state = std::make_shared<detail::EventChannelState>();
  return {EventSender(state), EventReceiver(state)};
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { close(); }

void EventSender::close() noexcept {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->sender_gone = true;
  }
  state_->wake.notify_one();
  state_.reset();
}

bool EventSender::send(SinkMessage&& message) {
  if (!state_) return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(message));
    // Only a sleeping receiver needs the (system-call) wake-up, and only once.
    wake = std::exchange(state_->receiver_waiting, false);
  }
  if (wake) state_->wake.notify_one();
  return true;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    batch_ = std::move(other.batch_);
    next_ = std::exchange(other.next_, 0);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() noexcept {
  if (!state_) return;
  std::vector<SinkMessage> dropped;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  // Destroyed outside the lock: dropping a flush request wakes its flusher.
  dropped.clear();
  batch_.clear();
  next_ = 0;
  state_.reset();
}

void EventReceiver::release_batch() noexcept {
  if (batch_.capacity() > kKeptBatchCapacity) {
    std::vector<SinkMessage>().swap(batch_);
  } else {
    batch_.clear();
  }
  next_ = 0;
}

bool EventReceiver::refill() {
  // Caller holds the state mutex and has released the previous batch.
  if (state_->queue.empty()) return false;
  batch_.swap(state_->queue);
  next_ = 0;
  return true;
}

SinkMessage* EventReceiver::recv() {
  if (next_ < batch_.size()) return &batch_[next_++];
  release_batch();
  std::unique_lock<std::mutex> hold(state_->mutex);
  while (!refill()) {
    if (state_->sender_gone) return nullptr;
    state_->receiver_waiting = true;
    state_->wake.wait(hold);
  }
  state_->receiver_waiting = false;
  return &batch_[next_++];
}

EventReceiver::TryRecv EventReceiver::try_recv(SinkMessage*& out) {
  if (next_ < batch_.size()) {
    out = &batch_[next_++];
    return TryRecv::message;
  }
  release_batch();
  std::lock_guard<std::mutex> hold(state_->mutex);
  if (refill()) {
    out = &batch_[next_++];
    return TryRecv::message;
  }
  return state_->sender_gone ? TryRecv::closed : TryRecv::empty;
}

}  // namespace varn
