/*
 * Holds an exclusive flock per repository and counts, per thread, how many lock objects share it.
 * The constructor opens the directory, Acquire identifies it and either joins a lock this thread
 * already holds or polls for a new one, and the destructor lowers the count. The flock stays with
 * the object that took it, so nested objects must end before that one and on the thread that built
 * them.
 */
#include "repository_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vurrelay {
namespace {

constexpr long kDefaultWaitMs = 60 * 1000;

// The repositories this thread holds, with how many RepositoryLock objects
// hold each.
struct HeldRepository {
  dev_t device;
  ino_t inode;
  int depth;
};
thread_local std::vector<HeldRepository> t_held;

// The pointer goes into t_held, so it is good only until the next push_back or erase.
HeldRepository* FindHeld(dev_t device, ino_t inode) {
  for (HeldRepository& held : t_held)
    if (held.device == device && held.inode == inode) return &held;
  return nullptr;
}

// How long a wait for the lock may take.
std::chrono::milliseconds WaitLimit() {
  const char* text = getenv(kLockWaitVariable);
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(kDefaultWaitMs);
  char* end = nullptr;
  errno = 0;
  // "1500" waits 1.5 s and "0" tries just once, while "10s" or "-5" falls back to the default.
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return std::chrono::milliseconds(kDefaultWaitMs);
  return std::chrono::milliseconds(value);
}

// A lock file others could open, or one a stranger made, is not trusted.
bool TrustedLockFile(int fd, uid_t directoryOwner) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != directoryOwner) return false;
  return (st.st_mode & 077) == 0;
}

// Takes the flock, polling until the limit passes.
VURRELAY_Status LockWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return VURRELAY_STATUS_SUCCESS;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return VURRELAY_STATUS_LOCK_FAILED;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return VURRELAY_STATUS_REPOSITORY_BUSY;
    // The pauses run 1, 2, 4 and so on up to 50 ms, cut to the time left, so one last try follows
    // at the deadline.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

RepositoryLock::RepositoryLock(const std::string& repository) {
  m_directory.Reset(open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!m_directory.Valid()) return;
  m_status = Acquire();
  if (m_status <= 0) return;
  if (HeldRepository* held = FindHeld(m_device, m_inode))
    ++held->depth;
  else
    t_held.push_back(HeldRepository{m_device, m_inode, 1});
}

VURRELAY_Status RepositoryLock::Acquire() {
  struct stat st {};
  if (fstat(m_directory.Get(), &st) != 0) return VURRELAY_STATUS_LOCK_FAILED;
  m_device = st.st_dev;
  m_inode = st.st_ino;
  // This must come before the lock file is opened: a second open gets its own flock, which would
  // wait for the one this thread already holds.
  if (FindHeld(m_device, m_inode) != nullptr) {
    m_nested = true;
    return VURRELAY_STATUS_SUCCESS;
  }
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO,
  // which the check below then rejects.
  m_lockFile.Reset(openat(m_directory.Get(), kLockFile,
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!m_lockFile.Valid() || !TrustedLockFile(m_lockFile.Get(), st.st_uid))
    return VURRELAY_STATUS_LOCK_FAILED;
  return LockWithin(m_lockFile.Get(), WaitLimit());
}

RepositoryLock::~RepositoryLock() {
  if (m_status <= 0) return;
  HeldRepository* held = FindHeld(m_device, m_inode);
  if (held != nullptr && --held->depth == 0) t_held.erase(t_held.begin() + (held - t_held.data()));
  // Closing the lock file (when this object took the lock) releases it.
}

}  // namespace vurrelay
