/*
 * Measures and waits on the monotonic clock, so changing the system time can't move a WaitUntil
 * deadline.
 */
#include "testing/wait.h"

#include <time.h>

#include <cerrno>

namespace KxaTesting {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // On a signal, nanosleep stores the time left in ts for the next round.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool WaitUntil(const std::function<bool()>& ready, int timeoutMs, int pollMs) {
  const long long end = NowMs() + timeoutMs;
  while (!ready()) {
    if (NowMs() > end) return false;
    SleepMs(pollMs);
  }
  return true;
}

}  // namespace KxaTesting
