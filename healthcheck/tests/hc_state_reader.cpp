// hc_state_reader S0 S1 MASK: reads "health_state" in the current directory over and over
// until SIGTERM, the way another process would look at the state file while the engine
// rewrites it. A read is good when it is exactly one record: 10 bytes, count 2, states S0
// and S1, a fail-open word with no bit outside MASK (numbers as strtoul reads them).
// Prints "ready" after the first read, and at the end
//   "reads=N torn=T missing=M"
// where missing counts opens that found no file. The first bad read is printed in hex.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

// The whole file, up to sizeof buffer + 1 bytes (so an oversized file shows); -1 if it
// cannot be opened.
long ReadWhole(unsigned char* buffer, size_t size) {
  const int fd = open("health_state", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<long>(got);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s S0 S1 MASK\n", argv[0]);
    return 2;
  }
  const unsigned long s0 = std::strtoul(argv[1], nullptr, 0);
  const unsigned long s1 = std::strtoul(argv[2], nullptr, 0);
  const uint32_t mask = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));

  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);

  unsigned long long reads = 0, torn = 0, missing = 0;
  bool reported = false;
  while (!g_stop) {
    unsigned char b[64];
    const long n = ReadWhole(b, sizeof b);
    ++reads;
    if (n < 0) {
      ++missing;
    } else {
      const uint32_t word = b[6] | b[7] << 8 | b[8] << 16 | static_cast<uint32_t>(b[9]) << 24;
      const bool good = n == 10 && b[0] == 2 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == s0 &&
                        b[5] == s1 && (word & ~mask) == 0;
      if (!good) {
        ++torn;
        if (!reported) {
          reported = true;
          std::fprintf(stderr, "bad read of %ld bytes:", n);
          for (long i = 0; i < n; ++i) std::fprintf(stderr, " %02X", b[i]);
          std::fprintf(stderr, "\n");
        }
      }
    }
    if (reads == 1) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  std::printf("reads=%llu torn=%llu missing=%llu\n", reads, torn, missing);
  return 0;
}
