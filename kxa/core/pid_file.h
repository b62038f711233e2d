// Pid files: the decimal pid and a line end.
#pragma once

#include <sys/types.h>

#include <string>

#include <wx/string.h>

namespace KxaCore {

// The recorded pid; 0 when the file is missing, unreadable, a symbolic link,
// not a regular file, or malformed (anything but a positive decimal number,
// optionally surrounded by white space, in at most 32 bytes).
pid_t ReadPidFile(const wxString& path);
// Records the caller's pid ("<pid>\n", mode 0644) atomically: a temporary file
// in the same directory, then rename. A symbolic link at path is replaced,
// never followed. False on failure, leaving no temporary file behind.
bool WritePidFile(const wxString& path);

// A pid file under an exclusive flock(2), held while the object (or a forked
// copy of its descriptor) lives: the lock, not the recorded pid, says that its
// owner runs, so a file left by a process that died is stale whatever pid it
// names. The descriptor is close-on-exec.
class CPidFileLock {
 public:
  enum class State { kLocked, kHeldElsewhere, kFailed };

  // Opens path read-write without following a link or waiting on a FIFO
  // (created 0644 when missing), accepts only a regular file and takes the
  // lock without waiting. A file removed between the open and the lock (its
  // owner ending) is opened again, so the lock is always on the file at path.
  static CPidFileLock Acquire(const wxString& path);

  CPidFileLock() = default;
  ~CPidFileLock() { Close(); }
  CPidFileLock(CPidFileLock&& other) noexcept;
  CPidFileLock& operator=(CPidFileLock&& other) noexcept;
  CPidFileLock(const CPidFileLock&) = delete;
  CPidFileLock& operator=(const CPidFileLock&) = delete;

  State state() const { return m_state; }
  // kLocked: the pid the file held when it was locked (as ReadPidFile; 0 for
  // none). kFailed: why the file could not be locked.
  pid_t recorded() const { return m_recorded; }
  const std::string& why() const { return m_why; }

  // Replaces the file's content with "<pid>\n" through the locked descriptor.
  bool Record(pid_t pid);
  // Unlinks path when it still names the locked file (and not one a later
  // owner made after this one was removed), then closes.
  void Remove();
  // Closes this copy of the descriptor. The lock goes when the last copy
  // (another process's, after a fork) is closed; a forked child that must
  // not keep the lock closes its copy at once.
  void Close();

 private:
  State m_state = State::kFailed;
  int m_fd = -1;
  pid_t m_recorded = 0;
  std::string m_path, m_why;
};

}  // namespace KxaCore
