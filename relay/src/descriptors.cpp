/*
 * Opens, creates and replaces files relative to an open directory. OpenBeneath and OpenInside let
 * the kernel confine the path through openat2, while ReplaceFileAt builds on CreateTemporaryAt and
 * WriteAll to swap in new content under an existing name. The int-returning functions hand over a
 * descriptor the caller must close, or -1 on failure.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vurrelay {
namespace {

int OpenResolved(int directory, const std::string& relative, int flags, mode_t mode,
                 unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  long fd;
  do {
    fd = syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

// write may take only part of the data: of 10 bytes with 4 written, the loop goes on with the
// other 6. A size of 0 succeeds without a call.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void UniqueFd::Reset(int fd) {
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
}

// Refuses a symbolic link in any part of the path, not just the last.
int OpenBeneath(int directory, const std::string& relative, int flags, mode_t mode) {
  return OpenResolved(directory, relative, flags, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// Follows links as long as they resolve below directory.
int OpenInside(int directory, const std::string& relative, int flags) {
  return OpenResolved(directory, relative, flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

int CreateTemporaryAt(int directory, const std::string& base, std::string* name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    std::string candidate = "." + base + ".";
    // sizeof counts the closing NUL, so the divisor is 62; a byte of 200 gives index 14, the
    // letter "o".
    for (unsigned char r : random) candidate += kLetters[r % (sizeof kLetters - 1)];
    candidate += ".part";
    const int fd = openat(directory, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL refuses a name already in use, so another one is drawn.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // The umask may have reduced the mode given to openat; fchmod sets exactly 0644.
    if (fchmod(fd, 0644) != 0) {
      close(fd);
      unlinkat(directory, candidate.c_str(), 0);
      return -1;
    }
    *name = candidate;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool ReplaceFileAt(int directory, const std::string& name, const std::string& text) {
  std::string temporary;
  const int fd = CreateTemporaryAt(directory, name, &temporary);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size());
  // Standing left of "&& ok", fsync and close run even after a failed write, so the descriptor is
  // closed on each path. Syncing before the rename keeps a crash from leaving the final name on
  // incomplete data.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  // Within one directory the rename is atomic: readers find the old file or the new one whole.
  if (ok) ok = renameat(directory, temporary.c_str(), directory, name.c_str()) == 0;
  if (!ok) unlinkat(directory, temporary.c_str(), 0);
  return ok;
}

int OpenRegularAt(int directory, const std::string& name) {
  UniqueFd fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return -1;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // fstat succeeded, so errno needs a value of its own for the caller to report.
    errno = EINVAL;
    return -1;
  }
  return fd.Release();
}

}  // namespace vurrelay
