// kxa_flip: swaps names for race tests (see testing/attacker.h). Meant to run
// as the unprivileged attacker; it only touches the names it is given.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// This type can be written by a signal handler while the loops read it.
volatile sig_atomic_t g_stop = 0;  // set by SIGTERM/SIGINT

void OnStop(int) { g_stop = 1; }

// Swaps two existing names in one atomic step, so neither is absent in between. Returns 0, or -1
// with errno set.
int Exchange(const char* a, const char* b) {
  return static_cast<int>(
      syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 2 /* RENAME_EXCHANGE */));
}

// The monotonic clock keeps deadlines unaffected by changes to the system time.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Output to a pipe is buffered, so without the flush a waiting parent would not see the line in
// time.
void Ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

// An odd number of swaps leaves the two names exchanged at the end. With 0 seconds nothing is
// swapped and "ready" is not printed.
int ExchangeLoop(const char* a, const char* b, double seconds) {
  const double end = Now() + seconds;
  long count = 0;
  while (!g_stop && Now() < end) {
    if (Exchange(a, b) != 0) {
      std::fprintf(stderr, "kxa_flip: renameat2 %s %s: %s\n", a, b, std::strerror(errno));
      return 1;
    }
    if (++count == 1) Ready();
  }
  std::printf("flips %ld\n", count);
  return 0;
}

int OnOpen(const char* watched, const char* a, const char* b, double seconds) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, watched, IN_OPEN) < 0) {
    std::fprintf(stderr, "kxa_flip: inotify %s: %s\n", watched, std::strerror(errno));
    return 1;
  }
  // The watch must exist before this line goes out, or an open made in response to it could be
  // missed.
  Ready();
  pollfd p{fd, POLLIN, 0};
  // Takes milliseconds, so 30 seconds become 30000. The event itself is not read, as its arrival
  // is enough. A timeout (0) and an interrupting signal (-1) both end with 2.
  const int rc = poll(&p, 1, static_cast<int>(seconds * 1000));
  if (rc <= 0) return 2;
  if (Exchange(a, b) != 0) {
    std::fprintf(stderr, "kxa_flip: renameat2 %s %s: %s\n", a, b, std::strerror(errno));
    return 1;
  }
  std::puts("swapped");
  return 0;
}

int SymlinkLoop(const char* targetA, const char* targetB, const char* link, double seconds) {
  const std::string tmp = std::string(link) + ".kxa_flip";
  const double end = Now() + seconds;
  long count = 0;
  while (!g_stop && Now() < end) {
    // Clears a temporary link left by an interrupted run; the usual "no such file" result is
    // ignored.
    unlink(tmp.c_str());
    // symlink cannot replace an existing name, so the new link is made aside and renamed over the
    // old one, which leaves no moment without a link. Counts 0, 2, 4 point to targetA, odd ones to
    // targetB.
    if (symlink((count % 2) ? targetB : targetA, tmp.c_str()) != 0 ||
        rename(tmp.c_str(), link) != 0) {
      std::fprintf(stderr, "kxa_flip: relink %s: %s\n", link, std::strerror(errno));
      return 1;
    }
    if (++count == 1) Ready();
  }
  std::printf("flips %ld\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  // A mode with the wrong number of arguments falls through to the usage text and exit code 64.
  // atof turns text that is no number into 0, which ends the loops at once.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exchange" && (argc == 4 || argc == 5))
    return ExchangeLoop(argv[2], argv[3], argc == 5 ? std::atof(argv[4]) : 60);
  if (mode == "on-open" && (argc == 5 || argc == 6))
    return OnOpen(argv[2], argv[3], argv[4], argc == 6 ? std::atof(argv[5]) : 30);
  if (mode == "symlink-loop" && (argc == 5 || argc == 6))
    return SymlinkLoop(argv[2], argv[3], argv[4], argc == 6 ? std::atof(argv[5]) : 60);
  std::fputs(
      "usage: kxa_flip exchange A B [S] | on-open WATCHED A B [S] | "
      "symlink-loop TARGET_A TARGET_B LINK [S]\n",
      stderr);
  return 64;
}
