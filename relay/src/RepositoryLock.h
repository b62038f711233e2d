// Serialises repository access across processes.
//
// Two locks are taken, always in this order:
// - the named POSIX semaphore "/vurrelay" (created with the count 1 when
//   missing), which every user of the library shares;
// - an exclusive flock on the repository directory itself.
// The semaphore's name can be removed while it is held (callers of this
// library delete "/dev/shm/sem.vurrelay" after every context), after which a
// new semaphore of that name admits a second process. The flock keeps two
// processes out of one repository even then, and it is released by the kernel
// when a holder dies. A waiter notices a removed or replaced semaphore within a
// second and waits on the one that the name now stands for.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <string>

namespace vurrelay {

// The semaphore's name, and the file that stands for it on Linux.
constexpr const char kSemaphoreName[] = "/vurrelay";
constexpr const char kSemaphoreFile[] = "/dev/shm/sem.vurrelay";

// Holds both locks from construction (waiting as long as another holder keeps
// them) until destruction. A thread that already holds them (an event callback
// that starts another operation) does not wait again, so callbacks cannot
// deadlock their own thread. Check Held() after construction: false when the
// semaphore could not be opened or the repository directory could not be
// locked.
class RepositoryLock {
 public:
  explicit RepositoryLock(const std::string& repository);
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

  bool Held() const { return held_; }

 private:
  bool OpenSemaphore();
  bool WaitSemaphore();
  void CloseSemaphore();

  sem_t* semaphore_ = SEM_FAILED;
  dev_t semaphoreDevice_ = 0;
  ino_t semaphoreInode_ = 0;
  bool semaphoreTaken_ = false;
  int directory_ = -1;
  bool held_ = false;
  bool nested_ = false;
};

}  // namespace vurrelay
