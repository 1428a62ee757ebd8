// InternalError: the one exception type of the core. It stands for a broken
// invariant or a poisoned lock, never for an expected failure (those are
// values). The binding catches it at every method boundary and raises its
// panic exception; nothing in between is expected to handle it.
#pragma once

#include <stdexcept>
#include <string>

namespace varn {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace varn
