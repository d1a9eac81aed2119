// How much memory a call may still ask for, so that results too large to build fail with a clear
// MemoryError instead of the process being killed half-way.
#pragma once

#include <cstdint>

namespace qv {

// The least of the machine's available memory, the control group's remaining allowance and the
// headroom under the address-space limit; the largest uint64 when none can be read.
uint64_t available_memory();

}  // namespace qv
