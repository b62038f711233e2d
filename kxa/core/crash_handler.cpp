#include "kxa/core/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxa/core/own_folder.h"

namespace KxaCore {

namespace {

// Everything the handler needs is prepared here beforehand, in fixed storage,
// because a handler may neither allocate nor take locks.
constexpr size_t kMaxText = 4096;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;

// The dump's folder (a descriptor of its own, -1: no dump) and file name.
std::atomic<int> g_dumpDir{-1};
char g_dumpName[256];
char g_appName[256];
std::atomic<bool> g_fullDump{false};
std::atomic<bool> g_crashing{false};
alignas(64) char g_mainAltStack[kAltStackSize];

struct CrashSignal {
  int number;
  const char* name;
};
constexpr CrashSignal kSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

// ---- async-signal-safe output helpers ----

void PutBytes(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(int fd, const char* s) { PutBytes(fd, s, strlen(s)); }

void PutUnsigned(int fd, unsigned long long v, unsigned base = 10, int minDigits = 1) {
  char buf[32];
  int i = 0;
  do {
    buf[i++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0 && i < 32);
  while (i < minDigits && i < 32) buf[i++] = '0';
  char out[32];
  for (int j = 0; j < i; ++j) out[j] = buf[i - 1 - j];
  PutBytes(fd, out, static_cast<size_t>(i));
}
void PutSigned(int fd, long long v) {
  if (v < 0) {
    Put(fd, "-");
    PutUnsigned(fd, 0ULL - static_cast<unsigned long long>(v));
  } else {
    PutUnsigned(fd, static_cast<unsigned long long>(v));
  }
}

// UTC calendar date from a day count (Howard Hinnant's civil_from_days);
// gmtime is not async-signal-safe.
void PutUtcTime(int fd, long long secs) {
  long long days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  PutSigned(fd, y);
  Put(fd, "-");
  PutUnsigned(fd, static_cast<unsigned long long>(m), 10, 2);
  Put(fd, "-");
  PutUnsigned(fd, static_cast<unsigned long long>(d), 10, 2);
  Put(fd, " ");
  PutUnsigned(fd, static_cast<unsigned long long>(rem / 3600), 10, 2);
  Put(fd, ":");
  PutUnsigned(fd, static_cast<unsigned long long>(rem / 60 % 60), 10, 2);
  Put(fd, ":");
  PutUnsigned(fd, static_cast<unsigned long long>(rem % 60), 10, 2);
  Put(fd, " UTC (");
  PutSigned(fd, secs);
  Put(fd, ")");
}

const char* SignalName(int sig) {
  for (const CrashSignal& s : kSignals)
    if (s.number == sig) return s.name;
  return "?";
}

void CopyMemoryMap(int fd) {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    Put(fd, "(unavailable)\n");
    return;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(maps, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    PutBytes(fd, buf, static_cast<size_t>(n));
  }
  close(maps);
}

// "<dump name>.<pid>.tmp" into buf (of kMaxText bytes).
void TemporaryName(char* buf) {
  size_t n = strlen(g_dumpName);
  memcpy(buf, g_dumpName, n);
  buf[n++] = '.';
  char digits[24];
  int d = 0;
  for (unsigned long long v = static_cast<unsigned long long>(getpid()); d == 0 || v != 0; v /= 10)
    digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) buf[n++] = digits[--d];
  memcpy(buf + n, ".tmp", 5);
}

// The dump goes to a file created exclusively below the folder's descriptor,
// never through a link, then takes the dump's name by a rename, which
// replaces whatever is there (a link included) instead of writing into it.
void WriteDump(int sig, const siginfo_t* info) {
  const int dir = g_dumpDir.load();
  if (dir < 0) return;
  char tmp[kMaxText];
  TemporaryName(tmp);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, tmp, flags, 0600);
  if (fd < 0 && errno == EEXIST && unlinkat(dir, tmp, 0) == 0) fd = openat(dir, tmp, flags, 0600);
  if (fd < 0) return;
  Put(fd, "Application: ");
  Put(fd, g_appName);
  Put(fd, "\nPid: ");
  PutSigned(fd, getpid());
  Put(fd, "\nThread: ");
  PutSigned(fd, static_cast<long long>(syscall(SYS_gettid)));
  Put(fd, "\nSignal: ");
  PutSigned(fd, sig);
  Put(fd, " (");
  Put(fd, SignalName(sig));
  Put(fd, ")\nCode: ");
  PutSigned(fd, info ? info->si_code : 0);
  // si_addr means something only for a fault the kernel raised; a signal
  // sent by a process (raise, kill, abort) carries the sender instead.
  if (info && info->si_code > 0) {
    Put(fd, "\nAddress: 0x");
    PutUnsigned(fd, reinterpret_cast<unsigned long long>(info->si_addr), 16);
  } else if (info) {
    Put(fd, "\nSender: ");
    PutSigned(fd, info->si_pid);
  }
  Put(fd, "\nTime: ");
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  PutUtcTime(fd, static_cast<long long>(now.tv_sec));
  Put(fd, "\nBacktrace:\n");
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, fd);
  if (g_fullDump.load()) {
    Put(fd, "Memory map:\n");
    CopyMemoryMap(fd);
  }
  close(fd);
  renameat(dir, tmp, dir, g_dumpName);
}

void CrashHandler(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // One dump per process: a second thread crashing meanwhile waits for the
  // first to end the process, and gives up after a while.
  if (g_crashing.exchange(true)) {
    timespec pause{5, 0};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  } else {
    WriteDump(sig, info);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  errno = savedErrno;  // only reached for a signal that does not end us
}

bool CopyText(char* dst, size_t size, const std::string& src) {
  if (src.size() + 1 > size || src.find('\0') != std::string::npos) return false;
  memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

bool HasAltStack() {
  stack_t cur{};
  return sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE);
}

}  // namespace

CAltSignalStack::CAltSignalStack() {
  if (HasAltStack()) return;
  m_stack = malloc(kAltStackSize);
  if (!m_stack) return;
  stack_t ss{};
  ss.ss_sp = m_stack;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(m_stack);
    m_stack = nullptr;
  }
}

CAltSignalStack::~CAltSignalStack() {
  if (!m_stack) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  free(m_stack);
}

bool InitCrashHandler(const wxString& dumpPath, const wxString& appName, bool fullDump) {
  if (std::string(dumpPath.fn_str()).size() + 1 > kMaxText) return false;
  const int slash = dumpPath.Find('/', true);
  const wxString dir = slash == wxNOT_FOUND ? wxString(".")
                       : slash == 0         ? wxString("/")
                                            : dumpPath.Left(slash);
  const COwnFolder folder = COwnFolder::Open(std::string(dir.fn_str()));
  const bool set = InitCrashHandlerAt(folder.trusted() ? folder.fd() : -1, dumpPath.Mid(slash + 1),
                                      appName, fullDump);
  return set && folder.trusted();
}

bool InitCrashHandlerAt(int dirFd, const wxString& fileName, const wxString& appName,
                        bool fullDump) {
  const std::string name(fileName.fn_str());
  // Room for ".<pid>.tmp" as well.
  if (name.empty() || name.find('/') != std::string::npos || name.size() + 32 > sizeof g_dumpName ||
      !CopyText(g_dumpName, sizeof g_dumpName, name) ||
      !CopyText(g_appName, sizeof g_appName, std::string(appName.utf8_str())))
    return false;
  const int kept = dirFd >= 0 ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1;
  if (dirFd >= 0 && kept < 0) return false;
  const int previous = g_dumpDir.exchange(kept);
  if (previous >= 0) close(previous);
  g_fullDump = fullDump;

  // backtrace() loads its unwinder on first use, which allocates: do that
  // now rather than inside the handler.
  void* warm[2];
  backtrace(warm, 2);

  if (!HasAltStack()) {
    stack_t ss{};
    ss.ss_sp = g_mainAltStack;
    ss.ss_size = sizeof g_mainAltStack;
    if (sigaltstack(&ss, nullptr) != 0) return false;
  }

  struct sigaction sa {};
  sa.sa_sigaction = CrashHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (const CrashSignal& s : kSignals) sigaddset(&sa.sa_mask, s.number);
  bool ok = true;
  for (const CrashSignal& s : kSignals)
    if (sigaction(s.number, &sa, nullptr) != 0) ok = false;
  return ok;
}

}  // namespace KxaCore
