#include "kxa/core/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace KxaCore {

COwnFolder::COwnFolder(COwnFolder&& other) noexcept
    : m_state(other.m_state), m_fd(std::exchange(other.m_fd, -1)), m_why(std::move(other.m_why)) {
  other.m_state = State::kUnusable;
}

COwnFolder& COwnFolder::operator=(COwnFolder&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) close(m_fd);
    m_state = std::exchange(other.m_state, State::kUnusable);
    m_fd = std::exchange(other.m_fd, -1);
    m_why = std::move(other.m_why);
  }
  return *this;
}

COwnFolder::~COwnFolder() {
  if (m_fd >= 0) close(m_fd);
}

COwnFolder COwnFolder::Open(const std::string& path) { return OpenAt(AT_FDCWD, path); }

COwnFolder COwnFolder::OpenAt(int dirFd, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos)
    return COwnFolder(State::kUnusable, -1, strerror(ENOENT));
  // O_PATH with O_NOFOLLOW opens a link itself, so the descriptor tells a link
  // from a folder without a second look-up of the name.
  const int fd = openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return COwnFolder(State::kUnusable, -1, strerror(errno));
  COwnFolder folder(State::kUnusable, fd, std::string());
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    folder.m_why = strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    folder.m_state = State::kUntrusted;
    folder.m_why = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    folder.m_why = strerror(ENOTDIR);
  } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
    folder.m_state = State::kUntrusted;
    folder.m_why =
        "is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the agent's user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    folder.m_state = State::kUntrusted;
    folder.m_why = "is writable by group or others";
  } else {
    folder.m_state = State::kTrusted;
    return folder;
  }
  close(std::exchange(folder.m_fd, -1));
  return folder;
}

namespace {

// Sets a folder just made to 0700 (the umask may have taken bits away)
// through its descriptor, never through a name that could have been swapped.
void SetOwnerOnly(const COwnFolder& folder) {
  if (!folder.trusted()) return;
  const std::string self = "/proc/self/fd/" + std::to_string(folder.fd());
  if (chmod(self.c_str(), 0700) != 0) {
    // 0700 less the umask is owner-only all the same.
  }
}

}  // namespace

COwnFolder COwnFolder::MakeAt(int dirFd, const std::string& name) {
  const bool made = !name.empty() && mkdirat(dirFd, name.c_str(), 0700) == 0;
  COwnFolder folder = OpenAt(dirFd, name);
  if (made) SetOwnerOnly(folder);
  return folder;
}

COwnFolder COwnFolder::Make(const std::string& path) {
  bool made = !path.empty() && mkdir(path.c_str(), 0700) == 0;
  if (!made && errno == ENOENT) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0700);  // one that is there already is left alone
    made = mkdir(path.c_str(), 0700) == 0;
  }
  COwnFolder folder = Open(path);
  if (made) SetOwnerOnly(folder);
  return folder;
}

std::string FolderPathOf(int dirFd) {
  const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  char buf[4096];
  const ssize_t n = readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace KxaCore
