/*
 * Opens files strictly beneath a directory descriptor and closes owned descriptors when they are
 * replaced.
 */
#include "Descriptors.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vurrelay {

void UniqueFd::Reset(int fd) {
  // A negative value means nothing is held; passing the held descriptor again would leave it
  // closed.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int OpenBeneath(int directory, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // The kernel rejects absolute paths, ".." escapes and every symbolic link, even one staying
  // inside.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace vurrelay
