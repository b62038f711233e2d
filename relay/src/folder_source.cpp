/*
 * Serves files below one source folder: each method opens its path relative to m_folder through
 * OpenSourceFile and works on the descriptor it gets, which UniqueFd closes on every return.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "catalog.h"
#include "source_files.h"
#include "source_reader.h"

namespace vurrelay {

VURRELAY_Status FolderSource::ReadFile(const std::string& relative, size_t limit,
                                       std::string* bytes) {
  UniqueFd file;
  const VURRELAY_Status status = OpenSourceFile(m_folder.Get(), relative, &file);
  if (status <= 0) return status;
  return ReadAll(file.Get(), limit, bytes);
}

VURRELAY_Status FolderSource::CheckPackage(const std::string& relative) {
  UniqueFd file;
  const VURRELAY_Status status = OpenSourceFile(m_folder.Get(), relative, &file);
  // A failure to open for another reason passes here and comes up again when CopyPackage opens the
  // file.
  return status == VURRELAY_STATUS_UNSAFE_SOURCE ? status : VURRELAY_STATUS_SUCCESS;
}

bool FolderSource::IsHeldFile(const std::string& relative, int packages, const std::string& name) {
  UniqueFd file;
  if (OpenSourceFile(m_folder.Get(), relative, &file) <= 0) return false;
  struct stat source {
  }, held{};
  // Equal device and inode mean the same file whatever its path; inode numbers alone repeat across
  // file systems. A symbolic link in packages is compared as itself, so it does not match its
  // target.
  return fstat(file.Get(), &source) == 0 &&
         fstatat(packages, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
         source.st_dev == held.st_dev && source.st_ino == held.st_ino;
}

VURRELAY_Status FolderSource::CopyPackage(const std::string& relative, PackageWriter* writer) {
  // The package is judged and copied on this one descriptor.
  UniqueFd file;
  const VURRELAY_Status status = OpenSourceFile(m_folder.Get(), relative, &file);
  if (status <= 0) return status;
  return CopyFromFile(file.Get(), writer);
}

}  // namespace vurrelay
