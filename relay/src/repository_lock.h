// Serialises access to one repository across processes and threads.
//
// The lock is an exclusive flock on the file ".vurrelay.lock" inside the
// repository, created owner-only (mode 0600) when missing, so no other user
// can open it, let alone hold it. The kernel releases it when its holder dies,
// however it dies. Work on one repository never waits for another. A wait has
// a limit: 60 s, or the milliseconds in the environment variable
// VURRELAY_LOCK_WAIT_MS (for tests); then the call fails as "in use".
#pragma once

#include <sys/types.h>

#include <string>

#include "descriptors.h"
#include "vurrelay.h"

namespace vurrelay {

// The lock file's name inside the repository.
constexpr const char kLockFile[] = ".vurrelay.lock";

// The environment variable that shortens the wait (milliseconds).
constexpr const char kLockWaitVariable[] = "VURRELAY_LOCK_WAIT_MS";

// Opens the repository directory and holds its lock from construction until
// destruction. A thread that already holds the lock of this repository (an
// event callback that starts another operation on it) does not wait again, so
// callbacks cannot deadlock their own thread. Check Status() after
// construction.
class RepositoryLock {
 public:
  explicit RepositoryLock(const std::string& repository);
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

  // VURRELAY_STATUS_SUCCESS when held; VURRELAY_STATUS_REPOSITORY_BUSY when
  // another holder kept it past the limit; VURRELAY_STATUS_LOCK_FAILED when the
  // directory or its lock file could not be opened (or the lock file is not a
  // regular file of this user or the repository's owner, closed to others).
  VURRELAY_Status Status() const { return m_status; }
  bool Held() const { return m_status > 0; }

  // The repository directory, opened once (valid while Held()); all work in
  // the repository goes through it.
  int Directory() const { return m_directory.Get(); }

 private:
  VURRELAY_Status Acquire();

  UniqueFd m_directory;
  UniqueFd m_lockFile;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  bool m_nested = false;
  VURRELAY_Status m_status = VURRELAY_STATUS_LOCK_FAILED;
};

}  // namespace vurrelay
