/*
 * Counts recent starts in a fixed ring to choose between refusal and delay.
 */
#include "kxa/apps/kxa/restart_policy.h"

#include <cmath>

RestartPolicy::Decision RestartPolicy::Decide(int64_t now) const {
  Decision d;
  for (int64_t start : m_starts)
    if (start > now - kWindowSeconds) ++d.n;
  if (d.n > kRingSize - 1) {
    d.refused = true;
  } else if (d.n > 0) {
    // Three recent starts give 4000 ms; seven, the most allowed here, 64000.
    d.delayMs = static_cast<int>(std::pow(2.0, d.n - 1) * 1000.0);
  }
  return d;
}

void RestartPolicy::RecordStart(int64_t now) {
  m_starts[static_cast<size_t>(m_next)] = now;
  m_next = (m_next + 1) % kRingSize;
}
