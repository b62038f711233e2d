/*
 * Opens a source folder and then files below it, turning errno and the file's type into a status.
 */
#include "source_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vurrelay {

VURRELAY_Status OpenSourceFolder(const std::string& path, UniqueFd* folder) {
  folder->Reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder->Valid() ? VURRELAY_STATUS_SUCCESS : VURRELAY_STATUS_NOT_FOUND;
}

VURRELAY_Status OpenSourceFile(int folder, const std::string& relative, UniqueFd* file) {
  // Opening a FIFO for reading would otherwise wait until some process opens it for writing.
  file->Reset(OpenInside(folder, relative, O_RDONLY | O_NONBLOCK));
  if (!file->Valid()) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return VURRELAY_STATUS_NOT_FOUND;
      case EXDEV:
      case ELOOP:
      case ENXIO:  // a socket
        return VURRELAY_STATUS_UNSAFE_SOURCE;
      default:
        return VURRELAY_STATUS_IO_ERROR;
    }
  }
  struct stat st {};
  if (fstat(file->Get(), &st) != 0) return VURRELAY_STATUS_IO_ERROR;
  // The type is taken from the open descriptor, not the name, so swapping the file after the open
  // cannot change what was checked.
  if (!S_ISREG(st.st_mode)) {
    file->Reset();
    return VURRELAY_STATUS_UNSAFE_SOURCE;
  }
  // Reads of a regular file never block; clear the flag all the same.
  fcntl(file->Get(), F_SETFL, fcntl(file->Get(), F_GETFL) & ~O_NONBLOCK);
  return VURRELAY_STATUS_SUCCESS;
}

}  // namespace vurrelay
