// Time and idle-time bookkeeping.
#pragma once

#include <cstdint>

namespace KxaCore {

// Milliseconds since the Unix epoch.
int64_t TimeNowMillis();

// Bracket a wait: profiler_idle() before it, profiler_running() after it. The
// calling thread's idle time accumulates in profiler_idle_millis().
void ProfilerIdle();
void ProfilerRunning();
int64_t ProfilerIdleMillis();

}  // namespace KxaCore
