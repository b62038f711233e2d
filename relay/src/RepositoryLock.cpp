/*
 * Serialises use of a repository by taking a named semaphore and then an flock on the directory.
 * The constructor runs WaitSemaphore, then locks the directory, and undoes what it has taken if
 * either step fails; the destructor releases in reverse order. The per-thread depth lets an inner
 * lock succeed without touching either primitive, so inner objects must be destroyed before the
 * outermost one.
 */
#include "RepositoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace vurrelay {
namespace {

// How many RepositoryLock objects of this thread hold the locks.
thread_local int t_depth = 0;

bool StatSemaphoreFile(struct stat* st) { return stat(kSemaphoreFile, st) == 0; }

}  // namespace

bool RepositoryLock::OpenSemaphore() {
  semaphore_ = sem_open(kSemaphoreName, O_CREAT, 0600, 1);
  if (semaphore_ == SEM_FAILED) return false;
  struct stat st {};
  if (StatSemaphoreFile(&st)) {
    semaphoreDevice_ = st.st_dev;
    semaphoreInode_ = st.st_ino;
  }
  return true;
}

void RepositoryLock::CloseSemaphore() {
  if (semaphore_ == SEM_FAILED) return;
  // Post only a count this object took: WaitSemaphore also comes here after a timeout, and an
  // extra post would admit a second holder.
  if (semaphoreTaken_) sem_post(semaphore_);
  semaphoreTaken_ = false;
  sem_close(semaphore_);
  semaphore_ = SEM_FAILED;
}

bool RepositoryLock::WaitSemaphore() {
  if (!OpenSemaphore()) return false;
  for (;;) {
    timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so the deadline is computed anew for
    // each attempt.
    deadline.tv_sec += 1;
    if (sem_timedwait(semaphore_, &deadline) == 0) {
      semaphoreTaken_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) return false;
    // Still the semaphore the name stands for? If not, wait on the current one.
    struct stat st {};
    if (StatSemaphoreFile(&st) && st.st_dev == semaphoreDevice_ && st.st_ino == semaphoreInode_)
      continue;
    CloseSemaphore();
    if (!OpenSemaphore()) return false;
  }
}

RepositoryLock::RepositoryLock(const std::string& repository) {
  if (t_depth > 0) {
    ++t_depth;
    held_ = nested_ = true;
    return;
  }
  if (!WaitSemaphore()) {
    CloseSemaphore();
    return;
  }
  directory_ = open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rc = -1;
  if (directory_ >= 0) {
    do {
      rc = flock(directory_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    if (directory_ >= 0) close(directory_);
    directory_ = -1;
    CloseSemaphore();
    return;
  }
  held_ = true;
  ++t_depth;
}

RepositoryLock::~RepositoryLock() {
  if (!held_) return;
  --t_depth;
  if (nested_) return;
  close(directory_);  // releases the flock
  CloseSemaphore();
}

}  // namespace vurrelay
