// The supervisor's restart rules: a ring of the last eight worker starts, a
// 512-second window, an exponential delay and a limit.
//
// The clock is a value the caller passes in (seconds since the epoch), so the
// rules hold no time source of their own and a whole sequence of starts can
// be played through without waiting.
//
// Use, once per worker start:
//   const RestartPolicy::Decision d = policy.Decide(now);
//   if (d.refused) -> give up (all eight recorded starts lie in the window)
//   else           -> wait d.delayMs (0: none), then policy.RecordStart(now)
//                     with the same now, taken before the delay.
#pragma once

#include <array>
#include <cstdint>

class RestartPolicy {
 public:
  static constexpr int kRingSize = 8;
  static constexpr int64_t kWindowSeconds = 512;

  struct Decision {
    bool refused = false;  // n > 7: the restart limit is reached
    int n = 0;             // recorded starts later than now - kWindowSeconds
    int delayMs = 0;       // 2^(n-1) seconds for n of 1 to 7, else 0
  };

  // What the start at now must do. Does not change the ring.
  Decision Decide(int64_t now) const;
  // Records a start at now in the next slot of the ring (the oldest one).
  void RecordStart(int64_t now);

 private:
  std::array<int64_t, kRingSize> m_starts{};  // 0: no start recorded
  int m_next = 0;
};
