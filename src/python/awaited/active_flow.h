// The handle's slot for its open durable flow: an asynchronous FIFO mutex
// holding the FlowHandle (none while no flow is open). Python threads wait
// for it with a blocking wait (interpreter lock given up), awaited calls
// with an asynchronous one, all in one FIFO order.
//
// An awaited call needs its event loop's thread to end: its effects run
// there and a flow step keeps the slot until its outcome dict is built
// there. So a thread must never block for the slot (or for what a thread
// waiting for the slot holds) while an awaited call that it started as an
// event loop holds or waits for the slot with a flow open: it would wait for
// itself. Each awaited call therefore carries a LoopClaim, keyed by the
// thread that started it (its loop's thread), from its start until it holds
// and waits for the slot no more; the blocking methods consult the claims
// before they wait. A claim of a loop that was closed counts no more: no
// loop runs on that thread for it any longer.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "flows/flow_handle.h"
#include "python/awaited/loop_inbox.h"
#include "runtime/fifo_mutex.h"

namespace varn::python {

struct ActiveFlowSlot {
  AsyncFifoMutex<std::unique_ptr<FlowHandle>> mutex;
  // Whether the slot holds a handle, readable without the lock: a call made
  // from inside an effect of a flow step must not wait for the lock that
  // step holds. Written only with the lock held, whenever the slot changes.
  std::atomic<bool> open{false};
  // The open handle's claim on its flow, readable without waiting for the
  // slot: enter_flow passes it on, so that replacing the open handle by an
  // entry of the same flow is not refused as another handle's. Written with
  // the slot's lock held, whenever the slot changes.
  std::mutex installed_mutex;
  std::shared_ptr<OpenFlowClaim> installed_claim;
  // Live LoopClaims per loop thread and loop (a handful at most).
  struct Claims {
    std::thread::id thread;
    const LoopInbox* loop;  // kept by the claims counted here
    std::size_t count;
  };
  std::mutex claims_mutex;
  std::vector<Claims> claims;
};

using ActiveFlowGuard = AsyncFifoMutex<std::unique_ptr<FlowHandle>>::Guard;

// A place in the slot's order taken when an awaited call is made (on its
// loop's thread), used later by the call's task on a worker: calls made one
// after another on a loop take their steps in the order they were made.
// Declared after the slot, the turn is dropped before the slot it belongs to.
struct ActiveFlowTurn {
  std::shared_ptr<ActiveFlowSlot> slot;
  AsyncFifoMutex<std::unique_ptr<FlowHandle>>::Turn turn;  // empty: admitted without waiting
};

// An awaited call's claim on the slot on behalf of the thread that made it
// (the call's event loop). Released by release() or when destroyed, on any
// thread. Move-only.
class LoopClaim {
 public:
  LoopClaim() noexcept = default;
  // Claims for the calling thread, the thread of `loop`.
  LoopClaim(std::shared_ptr<ActiveFlowSlot> slot, InboxRef loop);
  LoopClaim(LoopClaim&& other) noexcept
      : slot_(std::move(other.slot_)), loop_(std::move(other.loop_)), thread_(other.thread_) {}
  LoopClaim& operator=(LoopClaim&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
      loop_ = std::move(other.loop_);
      thread_ = other.thread_;
    }
    return *this;
  }
  LoopClaim(const LoopClaim&) = delete;
  LoopClaim& operator=(const LoopClaim&) = delete;
  ~LoopClaim() { release(); }

  void release() noexcept;

 private:
  std::shared_ptr<ActiveFlowSlot> slot_;
  InboxRef loop_;
  std::thread::id thread_;
};

// True when an awaited call started on the calling thread, on a loop not
// closed, holds or waits for the slot.
bool claimed_by_this_thread(ActiveFlowSlot& slot);

// The refusal of a blocking method called on an event loop's thread while
// an awaited step of the open flow is in flight there: true (VarnCoreError
// VARN-E040 raised) when `method` must not wait for the slot, false when it
// may go on. One atomic load while no flow is open.
bool refuse_wait_on_own_loop(ActiveFlowSlot& slot, std::string_view method);

}  // namespace varn::python
