// Pacing a stream of bytes (a network fetch, a folder copy) to a rate.
#pragma once

#include <chrono>
#include <cstdint>

namespace vurrelay {

// Paces a stream of bytes to at most bytesPerSecond on average and,
// since unused time is forgotten after a tenth of a second, to little more in
// any one-second window (a burst after a pause does not catch up).
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(int64_t bytesPerSecond) : m_rate(bytesPerSecond) {}

  bool Limited() const { return m_rate > 0; }

  // The largest piece to take before asking for a wait: small enough that a
  // slow limit still waits at most a quarter of a second at a time.
  size_t Piece(size_t wanted) const;

  // Counts bytes received now; returns the time until which to wait.
  Clock::time_point Account(uint64_t bytes, Clock::time_point now);

 private:
  int64_t m_rate;
  bool m_started = false;
  Clock::time_point m_due{};
};

}  // namespace vurrelay
