// Folders the agent keeps its files in (the work folder, diag/): a folder
// some other user could write, or could swap for another, must not steer the
// agent, so each use opens the folder once, judges the open descriptor and
// works below that descriptor.
#pragma once

#include <string>

namespace KxaCore {

// A folder opened for use, or why it cannot be used. Move-only; closes its
// descriptor.
class COwnFolder {
 public:
  enum class State {
    kTrusted,    // fd is the folder
    kUntrusted,  // a symbolic link, owned by another user, or writable by group or others
    kUnusable,   // missing, not a folder, or not reachable
  };

  COwnFolder() = default;
  COwnFolder(COwnFolder&& other) noexcept;
  COwnFolder& operator=(COwnFolder&& other) noexcept;
  COwnFolder(const COwnFolder&) = delete;
  COwnFolder& operator=(const COwnFolder&) = delete;
  ~COwnFolder();

  State state() const { return m_state; }
  bool trusted() const { return m_state == State::kTrusted; }
  // The folder (an O_PATH descriptor, usable with openat, mkdirat, fchdir and
  // fstat); -1 unless trusted.
  int fd() const { return m_fd; }
  // Why the folder is not used ("is a symbolic link", "is writable by group or
  // others", "No such file or directory", ...); empty when trusted.
  const std::string& why() const { return m_why; }

  // Opens path, not following a symbolic link in its last component. Trusted
  // when it is a folder owned by root or the effective user that neither group
  // nor others may write; anything else is refused with its reason.
  static COwnFolder Open(const std::string& path);
  // The same for name (a single component) inside an open folder.
  static COwnFolder OpenAt(int dirFd, const std::string& name);
  // OpenAt, after creating the folder owner-only (0700, whatever the umask)
  // when it is missing. A folder that is there is used as it is.
  static COwnFolder MakeAt(int dirFd, const std::string& name);
  // Open, after creating the folder and its missing parents (each 0700) when
  // it is missing; only the folder made here is set to 0700 exactly.
  static COwnFolder Make(const std::string& path);

 private:
  COwnFolder(State state, int fd, std::string why)
      : m_state(state), m_fd(fd), m_why(std::move(why)) {}

  State m_state = State::kUnusable;
  int m_fd = -1;
  std::string m_why;
};

// The folder's own path as the kernel knows it for the descriptor (no
// symbolic links), or "" when it cannot be told.
std::string FolderPathOf(int dirFd);

}  // namespace KxaCore
