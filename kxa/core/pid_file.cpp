#include "kxa/core/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace KxaCore {

namespace {

constexpr size_t kMaxPidFileSize = 32;  // far more than any pid and its line end

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The pid in the file open at fd, read from its start; 0 when malformed.
pid_t ReadPidAt(int fd) {
  char buf[kMaxPidFileSize + 1];
  size_t len = 0;
  for (;;) {
    ssize_t n = pread(fd, buf + len, sizeof buf - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof buf) break;
  }
  if (len > kMaxPidFileSize) return 0;  // not a pid file

  size_t b = 0, e = len;
  while (b < e && IsSpace(buf[b])) ++b;
  while (e > b && IsSpace(buf[e - 1])) --e;
  if (b == e) return 0;
  long long value = 0;
  for (size_t i = b; i < e; ++i) {
    if (buf[i] < '0' || buf[i] > '9') return 0;
    value = value * 10 + (buf[i] - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<pid_t>(value);
}

}  // namespace

pid_t ReadPidFile(const wxString& path) {
  const std::string p(path.fn_str());
  // Neither a link nor anything but a regular file is read (a FIFO must not
  // hold up the caller); each counts as no pid file.
  int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  const pid_t pid = ReadPidAt(fd);
  close(fd);
  return pid;
}

bool WritePidFile(const wxString& path) {
  const std::string p(path.fn_str());
  if (p.empty() || p.back() == '/') return false;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);

  // mkstemp creates the file exclusively, so nothing at the temporary name is
  // followed; rename then replaces whatever is at path (a link included)
  // instead of writing through it.
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return false;
  const std::string text = std::to_string(getpid()) + "\n";
  bool ok = WriteAll(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), p.c_str()) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

CPidFileLock CPidFileLock::Acquire(const wxString& path) {
  CPidFileLock lock;
  lock.m_path = std::string(path.fn_str());
  const char* p = lock.m_path.c_str();
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Each round loses only to another process creating or removing the file
  // in that very moment; a few are plenty.
  for (int round = 0; round < 100; ++round) {
    bool created = false;
    int fd = open(p, kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(p, kFlags | O_CREAT | O_EXCL, 0644);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) {
      lock.m_why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
      return lock;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(fd);
      lock.m_why = "it is not a regular file";
      return lock;
    }
    if (created && fchmod(fd, 0644) != 0) {
      // The umask's mode stays; the file works all the same.
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
        lock.m_state = State::kHeldElsewhere;
        return lock;
      }
      lock.m_why = strerror(err);
      return lock;
    }
    struct stat named {};
    if (lstat(p, &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      close(fd);  // removed by its owner meanwhile: the lock is on a file nobody finds
      continue;
    }
    lock.m_fd = fd;
    lock.m_state = State::kLocked;
    lock.m_recorded = ReadPidAt(fd);
    return lock;
  }
  lock.m_why = "it keeps being replaced";
  return lock;
}

CPidFileLock::CPidFileLock(CPidFileLock&& other) noexcept { *this = std::move(other); }

CPidFileLock& CPidFileLock::operator=(CPidFileLock&& other) noexcept {
  if (this != &other) {
    Close();
    m_state = other.m_state;
    m_fd = std::exchange(other.m_fd, -1);
    m_recorded = other.m_recorded;
    m_path = std::move(other.m_path);
    m_why = std::move(other.m_why);
  }
  return *this;
}

bool CPidFileLock::Record(pid_t pid) {
  if (m_fd < 0) return false;
  const std::string text = std::to_string(pid) + "\n";
  if (ftruncate(m_fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        pwrite(m_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  m_recorded = pid;
  return true;
}

void CPidFileLock::Remove() {
  if (m_fd < 0) return;
  struct stat opened {
  }, named{};
  if (fstat(m_fd, &opened) == 0 && lstat(m_path.c_str(), &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    unlink(m_path.c_str());
  Close();
}

void CPidFileLock::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

}  // namespace KxaCore
