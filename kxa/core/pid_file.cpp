#include "kxa/core/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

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
  char buf[kMaxPidFileSize + 1];
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof buf) break;
  }
  close(fd);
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

}  // namespace KxaCore
