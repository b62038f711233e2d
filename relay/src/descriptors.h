// Working inside folders that other users may write: descriptors instead of
// paths, so a check and the use that follows it see the same file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vurrelay {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Opens `relative` below the folder `directory` refers to, following no
// symbolic link on the way and never leaving the folder ("..", absolute
// paths and links are refused: errno ELOOP or EXDEV). flags are open(2)
// flags (O_CLOEXEC is added); mode is used with O_CREAT. -1 with errno set on
// failure.
int OpenBeneath(int directory, const std::string& relative, int flags, mode_t mode = 0);

// As OpenBeneath, but follows symbolic links that stay inside the folder (the
// kernel refuses, with EXDEV, any step that would leave it, even through a
// link swapped in meanwhile).
int OpenInside(int directory, const std::string& relative, int flags);

// Creates a new file "." + base + ".XXXXXX.part" (never ending in ".zip") in
// the folder `directory` refers to: exclusively, never through a link, write
// only, mode 0644. Returns the descriptor and sets *name, or -1.
int CreateTemporaryAt(int directory, const std::string& base, std::string* name);

// Writes text to a new temporary file in `directory`, flushes it to disk and
// renames it over `name`, so readers see the old or the new content and an
// existing link of that name is replaced, never followed. False on failure,
// with no temporary file left.
bool ReplaceFileAt(int directory, const std::string& name, const std::string& text);

// Opens the regular file `name` of `directory` for reading without following
// a link and without blocking on a FIFO. -1 with errno set: ENOENT when
// missing, ELOOP for a link, EINVAL when it is no regular file.
int OpenRegularAt(int directory, const std::string& name);

// Writes all size bytes, retrying short writes and EINTR. False on an error.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace vurrelay
