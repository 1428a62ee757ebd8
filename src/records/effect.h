// Effect: how the engine runs one attempt of a call. The binding implements
// it twice (a synchronous bridge that completes the first time it is run and
// an asynchronous one that may suspend); the engine's call path is written
// once over this interface. The request is not passed in: an effect carries
// whatever it needs. An effect object is used by one call at a time.
#pragma once

#include <cstdint>

#include "records/attempt_result.h"
#include "runtime/task.h"

namespace varn {

class Effect {
 public:
  virtual ~Effect() = default;

  // Runs attempt `attempt` (1 for the first attempt of a run of the attempt
  // loop, counting up by one) and gives what it produced. It never fails:
  // every failure, the effect machinery's own included, is an AttemptError.
  // The engine may abandon the task while it is suspended (its per-attempt
  // deadline), destroying it without a result.
  virtual Task<AttemptResult> run_attempt(uint32_t attempt) = 0;

  // True when every run_attempt completes in its first step, never
  // suspending (the synchronous bridge). The engine then arms no deadline
  // timer for an attempt: such an attempt can never be cut off anyway, and
  // the timer would only cost the call. The default, false, is always safe.
  virtual bool is_synchronous() const noexcept { return false; }
};

}  // namespace varn
