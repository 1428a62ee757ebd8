// Costs of the run time's basic moves: driving a task that completes at once,
// a spawn + completion round trip through the shared run time's workers, and
// the FIFO mutex when nobody contends for it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace varn {
namespace {

Task<int> ready(int v) { co_return v; }

// block_on of a task that completes without suspending (a synchronous call's
// shape: the engine's task over a synchronous effect).
void BM_BlockOnReadyTask(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  int sum = 0;
  for (auto _ : state) sum += runtime.block_on(ready(1));
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BlockOnReadyTask);

// One co_await of a task that completes at once, inside a running task.
void BM_AwaitReadyTask(benchmark::State& state) {
  CurrentThreadRuntime runtime;
  auto body = [](benchmark::State& state) -> Task<long> {
    long sum = 0;
    for (auto _ : state) sum += co_await ready(1);
    co_return sum;
  };
  benchmark::DoNotOptimize(runtime.block_on(body(state)));
}
BENCHMARK(BM_AwaitReadyTask);

// spawn on the shared run time, run on a worker, join from this thread.
void BM_SpawnJoinRoundTrip(benchmark::State& state) {
  SharedRuntime& runtime = SharedRuntime::global();
  int sum = 0;
  for (auto _ : state) sum += *runtime.spawn(ready(1)).join();
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SpawnJoinRoundTrip)->UseRealTime();

// The same after the workers and this thread went to sleep (no spinning
// worker picks the task up, and the joiner is woken by the condition
// variable): the cost of an isolated awaited call's hand-overs.
void BM_SpawnJoinRoundTripCold(benchmark::State& state) {
  SharedRuntime& runtime = SharedRuntime::global();
  int sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    state.ResumeTiming();
    sum += *runtime.spawn(ready(1)).join();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SpawnJoinRoundTripCold)->UseRealTime();

// A paused sleep: suspension, timer, clock jump, resumption.
void BM_PausedSleep(benchmark::State& state) {
  CurrentThreadRuntime runtime(RuntimeClock::Kind::paused);
  auto body = [](benchmark::State& state) -> Task<void> {
    for (auto _ : state) co_await sleep_for(std::chrono::milliseconds(1));
  };
  runtime.block_on(body(state));
}
BENCHMARK(BM_PausedSleep);

void BM_FifoMutexUncontendedBlocking(benchmark::State& state) {
  AsyncFifoMutex<int> mutex(0);
  for (auto _ : state) {
    auto guard = mutex.lock_blocking();
    ++*guard;
  }
}
BENCHMARK(BM_FifoMutexUncontendedBlocking);

void BM_FifoMutexUncontendedAwait(benchmark::State& state) {
  AsyncFifoMutex<int> mutex(0);
  CurrentThreadRuntime runtime;
  auto body = [](benchmark::State& state, AsyncFifoMutex<int>& mutex) -> Task<void> {
    for (auto _ : state) {
      auto guard = co_await mutex.lock();
      ++*guard;
    }
  };
  runtime.block_on(body(state, mutex));
}
BENCHMARK(BM_FifoMutexUncontendedAwait);

}  // namespace
}  // namespace varn
