#include "kxa/core/clock.h"

#include <time.h>

namespace KxaCore {

namespace {

int64_t MillisOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Per-thread idle bookkeeping: the start of the current idle wait (-1 while
// running) and the idle time accumulated so far. A monotonic clock keeps the
// figures right across changes of the wall clock.
thread_local int64_t t_idleSince = -1;
thread_local int64_t t_idleTotal = 0;

}  // namespace

int64_t TimeNowMillis() { return MillisOf(CLOCK_REALTIME); }

void ProfilerIdle() {
  if (t_idleSince < 0) t_idleSince = MillisOf(CLOCK_MONOTONIC);
}

void ProfilerRunning() {
  if (t_idleSince < 0) return;
  t_idleTotal += MillisOf(CLOCK_MONOTONIC) - t_idleSince;
  t_idleSince = -1;
}

int64_t ProfilerIdleMillis() {
  int64_t total = t_idleTotal;
  if (t_idleSince >= 0) total += MillisOf(CLOCK_MONOTONIC) - t_idleSince;
  return total;
}

}  // namespace KxaCore
