// A thread ended by pthread_exit or cancelled unwinds with the C library's
// forced-unwind exception (abi::__forced_unwind). It must never be caught
// without being rethrown: a handler that returns, or stores it, aborts the
// process ("FATAL: exception not rethrown") or runs on with a half-ended
// thread. Every catch (...) in the core therefore rethrows it first:
//
//   } catch (const abi::__forced_unwind&) {
//     throw;
//   } catch (...) {
//
// and code that keeps an exception for later (a coroutine's promise) keeps
// it through current_exception_to_keep.
//
// Thread safety: any thread.
#pragma once

#include <cxxabi.h>

#include <exception>

namespace varn {

// Inside a handler: the exception being handled, to keep; a forced unwind
// is rethrown instead.
inline std::exception_ptr current_exception_to_keep() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace varn
