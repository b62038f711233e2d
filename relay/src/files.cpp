/*
 * Builds paths and creates folders and temporary files by path name, giving failures as a status,
 * false or -1. MakeDirectories climbs from the leaf until a folder exists and creates the missing
 * ones on the way back. CreateTemporaryBeside hands over an open file, which the caller has to
 * close and rename or remove.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vurrelay {

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

VURRELAY_Status MakeDirectories(const std::string& path) {
  if (path.empty()) return VURRELAY_STATUS_INVALID_ARGUMENT;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? VURRELAY_STATUS_SUCCESS : VURRELAY_STATUS_NOT_A_REPOSITORY;
  if (errno == ENOTDIR) return VURRELAY_STATUS_NOT_A_REPOSITORY;
  if (errno != ENOENT) return VURRELAY_STATUS_IO_ERROR;
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    // For "a/b//" end stops at 3 and the slash is at 1, so the parent is "a". Each call gets a
    // shorter path, which ends the recursion.
    const VURRELAY_Status parent = MakeDirectories(path.substr(0, slash));
    if (parent <= 0) return parent;
  }
  // Another process may create the folder between stat and mkdir; that counts as success.
  if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDirectory(path)))
    return VURRELAY_STATUS_SUCCESS;
  return errno == EEXIST || errno == ENOTDIR ? VURRELAY_STATUS_NOT_A_REPOSITORY
                                             : VURRELAY_STATUS_IO_ERROR;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int CreateTemporaryBeside(const std::string& final, std::string* name) {
  const size_t slash = final.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : final.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? final : final.substr(slash + 1);
  std::string pattern = directory + "." + base + ".XXXXXX.part";
  // 5 is the length of ".part", the suffix mkostemps has to leave as it is.
  const int fd = mkostemps(&pattern[0], 5, O_CLOEXEC);
  if (fd < 0) return -1;
  // mkostemps creates the file with mode 0600; fchmod sets 0644 whatever the umask.
  if (fchmod(fd, 0644) != 0) {
    close(fd);
    unlink(pattern.c_str());
    return -1;
  }
  *name = pattern;
  return fd;
}

}  // namespace vurrelay
