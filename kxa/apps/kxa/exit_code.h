// A run's status as the process's exit code.
#pragma once

// 0 stays 0. Any other status keeps its low byte (what exit() passes on, so
// 3 stays 3 and -1 becomes 255), except that a status whose low byte is 0
// (256, 512, ...) becomes 255: a failed run never ends with exit code 0.
inline int ExitCodeFor(int status) {
  if (status == 0) return 0;
  const int low = status & 0xFF;
  return low != 0 ? low : 255;
}
