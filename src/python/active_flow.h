// The handle's slot for its open durable flow: an asynchronous FIFO mutex
// holding the FlowHandle (none while no flow is open). Python threads wait
// for it with a blocking wait (interpreter lock given up), awaited calls
// with an asynchronous one, all in one FIFO order.
#pragma once

#include <atomic>
#include <memory>

#include "flows/flow_handle.h"
#include "runtime/fifo_mutex.h"

namespace varn::python {

struct ActiveFlowSlot {
  AsyncFifoMutex<std::unique_ptr<FlowHandle>> mutex;
  // Whether the slot holds a handle, readable without the lock: a call made
  // from inside an effect of a flow step must not wait for the lock that
  // step holds. Written only with the lock held, whenever the slot changes.
  std::atomic<bool> open{false};
};

using ActiveFlowGuard = AsyncFifoMutex<std::unique_ptr<FlowHandle>>::Guard;

}  // namespace varn::python
