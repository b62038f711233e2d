/*
 * Keeps one running deadline, m_due, that counted bytes push back at the set rate; a rate of zero
 * or less means no limit.
 */
#include "rate_limiter.h"

#include <algorithm>

namespace vurrelay {
namespace {

constexpr auto kSlack = std::chrono::milliseconds(100);

}  // namespace

size_t RateLimiter::Piece(size_t wanted) const {
  if (m_rate <= 0) return wanted;
  // At least 1, or a rate below 4 would give empty pieces.
  const uint64_t quarter = std::max<uint64_t>(1, static_cast<uint64_t>(m_rate) / 4);
  return static_cast<size_t>(std::min<uint64_t>(wanted, quarter));
}

RateLimiter::Clock::time_point RateLimiter::Account(uint64_t bytes, Clock::time_point now) {
  if (m_rate <= 0) return now;
  // At 1000 bytes a second, 500 bytes add 0.5 s. After a long pause they count from 0.1 s ago, so
  // the wait is 0.4 s.
  if (!m_started || m_due < now - kSlack) m_due = m_started ? now - kSlack : now;
  m_started = true;
  m_due += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(m_rate)));
  return m_due;
}

}  // namespace vurrelay
