/*
 * Holds an average rate by giving each piece a due time for the caller to wait for; a rate of 0 or
 * less means no limit.
 */
#include "RateLimiter.h"

#include <algorithm>

namespace vurrelay {
namespace {

constexpr auto kSlack = std::chrono::milliseconds(100);

}  // namespace

size_t RateLimiter::Piece(size_t wanted) const {
  if (rate_ <= 0) return wanted;
  // A quarter second's worth, but at least 1 byte: a rate of 3 would otherwise give 0 and stall
  // the caller's loop.
  const uint64_t quarter = std::max<uint64_t>(1, static_cast<uint64_t>(rate_) / 4);
  return static_cast<size_t>(std::min<uint64_t>(wanted, quarter));
}

RateLimiter::Clock::time_point RateLimiter::Account(uint64_t bytes, Clock::time_point now) {
  if (rate_ <= 0) return now;
  // Idle time earns at most 100 ms of credit, so a long pause is not followed by a long burst.
  if (!started_ || due_ < now - kSlack) due_ = started_ ? now - kSlack : now;
  started_ = true;
  due_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
  return due_;
}

}  // namespace vurrelay
