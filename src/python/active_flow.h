// The handle's slot for its open durable flow: an asynchronous FIFO mutex
// holding the FlowHandle (none while no flow is open). Python threads wait
// for it with a blocking wait (interpreter lock given up), awaited calls
// with an asynchronous one, all in one FIFO order.
#pragma once

#include <memory>

#include "flows/flow_handle.h"
#include "runtime/fifo_mutex.h"

namespace varn::python {

struct ActiveFlowSlot {
  AsyncFifoMutex<std::unique_ptr<FlowHandle>> mutex;
};

}  // namespace varn::python
