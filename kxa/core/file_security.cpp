#include "kxa/core/file_security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace KxaCore {

namespace {

mode_t OwnerOnlyMode(mode_t mode) { return S_ISDIR(mode) ? 0700 : 0600; }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// chmod of the very file behind an O_PATH descriptor (fchmod does not take
// one); its /proc/self/fd name is never a second look-up of the path.
bool ChmodOpen(int fd, mode_t mode) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return chmod(self.c_str(), mode) == 0;
}

// Secures everything below the folder open at dirFd (an O_PATH descriptor).
// Each entry is opened without following a link and judged and changed through
// that descriptor, so an entry swapped for a link meanwhile is never followed:
// chmod would act on a link's target, which may lie outside the tree.
bool SecureBelow(int dirFd) {
  Fd listing(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return false;
  std::unique_ptr<DIR, DirCloser> d(fdopendir(listing.get()));
  if (!d) return false;
  listing.release();  // the DIR owns it now
  bool ok = true;
  while (const dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Fd child(openat(dirfd(d.get()), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (child.get() < 0 || fstat(child.get(), &st) != 0) {
      ok = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (!ChmodOpen(child.get(), OwnerOnlyMode(st.st_mode))) ok = false;
    if (S_ISDIR(st.st_mode) && !SecureBelow(child.get())) ok = false;
  }
  return ok;
}

}  // namespace

bool SecureFileOrDirectory(const wxString& path, bool recursive) {
  const std::string p(path.fn_str());
  if (p.empty()) return false;
  Fd fd(open(p.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
  if (!ChmodOpen(fd.get(), OwnerOnlyMode(st.st_mode))) return false;
  if (!recursive || !S_ISDIR(st.st_mode)) return true;
  return SecureBelow(fd.get());
}

}  // namespace KxaCore
