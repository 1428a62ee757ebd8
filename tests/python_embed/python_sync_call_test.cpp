// A synchronous call's interpreter lock: kept while the call runs without
// waiting, given up at a real wait so other Python threads run, taken back
// for each effect; the in-effect mark is set exactly around the effect.
#include <gtest/gtest.h>

#include <chrono>

#include "embedded_python.h"
#include "python/lifetime/call_gil.h"
#include "python/sync_effect.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"

namespace varn::testing {
namespace {

using python::CallGil;
using python::SyncEffectBridge;

Task<std::pair<AttemptResult, AttemptResult>> two_attempts(Effect& effect, Duration wait) {
  AttemptResult first = co_await effect.run_attempt(1);
  co_await sleep_for(wait);
  AttemptResult second = co_await effect.run_attempt(2);
  co_return std::make_pair(std::move(first), std::move(second));
}

TEST(PythonSyncCall, OtherThreadsRunDuringARealWaitAndEffectsSeeTheirMark) {
  py_exec(R"(
import threading
counter = 0
stop = False
def count():
    global counter
    while not stop:
        counter += 1
counting = threading.Thread(target=count)
counting.start()

def effect(attempt):
    import _varn_probe
    return {'status': 'ok', 'payload': {'attempt': attempt, 'count': counter, 'mark': _varn_probe.mark()}}
)");
  // The effect reads the thread's in-effect mark through a tiny module.
  static PyMethodDef probe_methods[] = {
      {"mark", [](PyObject*, PyObject*) -> PyObject* { return PyBool_FromLong(python::in_sync_effect()); },
       METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr}};
  static PyModuleDef probe = {PyModuleDef_HEAD_INIT, "_varn_probe", nullptr, -1, probe_methods,
                              nullptr, nullptr, nullptr, nullptr};
  PyRef module = PyRef::steal(PyModule_Create(&probe));
  PyDict_SetItemString(PyImport_GetModuleDict(), "_varn_probe", module.get());

  PyRef effect = py_eval("effect");
  std::pair<AttemptResult, AttemptResult> results;
  {
    CallGil gil;
    SyncEffectBridge bridge(effect.get(), gil);
    CurrentThreadRuntime runtime;
    results = runtime.block_on(two_attempts(bridge, std::chrono::milliseconds(200)));
    EXPECT_TRUE(gil.held());  // the second effect took it back
  }
  EXPECT_FALSE(python::in_sync_effect());
  py_exec("stop = True\ncounting.join()\n");

  const Json& first = std::get<AttemptOk>(results.first).payload;
  const Json& second = std::get<AttemptOk>(results.second).payload;
  EXPECT_EQ(first["attempt"], 1);
  EXPECT_EQ(second["attempt"], 2);
  EXPECT_EQ(first["mark"], true);
  EXPECT_EQ(second["mark"], true);
  // The counting thread ran while the call waited 200 ms without the lock.
  EXPECT_GT(second["count"].get<uint64_t>(), first["count"].get<uint64_t>() + 1000);
}

TEST(PythonSyncCall, ACallThatNeverWaitsKeepsTheLock) {
  PyRef effect = py_eval("lambda attempt: ('ok', attempt)");
  CallGil gil;
  SyncEffectBridge bridge(effect.get(), gil);
  CurrentThreadRuntime paused(RuntimeClock::Kind::paused);
  // A paused clock jumps over the wait: nothing real to wait for.
  const auto start = paused.now();
  auto results = paused.block_on(two_attempts(bridge, std::chrono::seconds(30)));
  EXPECT_TRUE(gil.held());
  EXPECT_EQ(std::get<AttemptOk>(results.second).payload, 2);
  EXPECT_EQ(paused.now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace varn::testing
