/*
 * Mounts a tmpfs of limited size on a fresh directory and fills it on demand, so a test can meet a
 * real full disk. A failed mount does not throw: it leaves m_mounted false and the cause in
 * m_reason.
 */
#include "testing/small_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace KxaTesting {

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kxa_smallfs.XXXXXX";
  // mkdtemp replaces the X's in place, so the final name is known only after this call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  m_path = templ;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    m_mounted = true;
  } else {
    m_reason = std::string("cannot mount a tmpfs (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  // Unmounting comes first, because rmdir cannot remove a mount point.
  if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
  rmdir(m_path.c_str());
}

bool SmallFileSystem::Fill() {
  const std::string filler = m_path + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // With no room even for a new file, the file system already counts as full.
  if (fd < 0) return errno == ENOSPC;
  const std::vector<char> block(4096, 'f');
  bool refused = false;
  for (;;) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      refused = errno == ENOSPC;
      break;
    }
    // A short write is not the end; the next one reports ENOSPC.
    if (static_cast<std::size_t>(n) < block.size()) continue;  // the last partial page
  }
  close(fd);
  return refused;
}

void SmallFileSystem::Drain() { unlink((m_path + "/filler").c_str()); }

std::size_t SmallFileSystem::FreeBytes() const {
  struct statvfs st;
  if (statvfs(m_path.c_str(), &st) != 0) return 0;
  return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace KxaTesting
