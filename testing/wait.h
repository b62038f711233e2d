// Test support shared by the suites: a monotonic clock, a sleep and a wait
// with a limit.
#pragma once

#include <functional>

namespace KxaTesting {

// Milliseconds of CLOCK_MONOTONIC.
long long NowMs();
// Sleeps ms milliseconds, resumed across signals.
void SleepMs(int ms);

// Polls ready() every pollMs until it holds or timeoutMs passed; true when it
// holds. A deadline against a hang, not a measurement.
bool WaitUntil(const std::function<bool()>& ready, int timeoutMs = 30000, int pollMs = 5);

}  // namespace KxaTesting
