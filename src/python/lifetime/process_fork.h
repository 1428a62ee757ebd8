// The process's fork generation: 0 in the process that loaded the module,
// bumped in every child of fork() before fork returns there. A handle keeps
// the generation it was built (or last adopted) in; a different one on its
// next use means it was inherited through a fork and must rebuild what
// belongs to a process. Reading it is one relaxed atomic load, on any
// thread.
#pragma once

#include <cstdint>

namespace varn::python {

std::uint64_t fork_generation() noexcept;

}  // namespace varn::python
