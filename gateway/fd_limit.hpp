// The process's descriptor limit, and how many live streams it leaves room for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::gateway {

// Descriptors kept back for the control plane, the relay connections, the log and the
// runtime; the streams of all tunnels share the rest.
inline constexpr std::uint64_t kDescriptorReserve = 64;

// Raises the soft descriptor limit to the hard one (the usual soft limit of 1024 is far below
// what a busy relay can use) and returns the soft limit in force afterwards. A platform
// without such a limit reports a large fixed number.
std::uint64_t raiseDescriptorLimit();

// The live streams, across every tunnel, that `limit` descriptors leave room for: one local
// socket each, beside the reserve.
std::size_t streamBudgetFor(std::uint64_t limit);

}  // namespace tw::gateway
