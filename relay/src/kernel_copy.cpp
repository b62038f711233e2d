/*
 * Thin wrappers over Linux calls that move or share file data inside the kernel, leaving the
 * reason for a failure in errno.
 */
#include "kernel_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vurrelay {

ssize_t CopyRange(int in, int out, size_t size) {
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size, 0);
    // A signal that interrupts the call is no failure: it starts again.
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool KernelCannotCopy(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == ENOTTY;
}

bool CloneFile(int in, int out) { return ioctl(out, FICLONE, in) == 0; }

}  // namespace vurrelay
