// The process's table of open descriptors, grown ahead of need.
#pragma once

#include <cstddef>

namespace KxaCore {

// Grows the descriptor table to hold at least `count` descriptors (never past
// the soft RLIMIT_NOFILE). Call it while the process has one thread: once
// threads share the table, each growth waits for an RCU grace period (tens of
// milliseconds), and holding a few thousand archives open grows it five times.
void ReserveDescriptorTable(size_t count);

}  // namespace KxaCore
