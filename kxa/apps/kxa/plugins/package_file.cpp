/*
 * Ties one read-only descriptor to the object's lifetime; a failed open leaves it negative, and
 * the methods test for that.
 */
#include "kxa/apps/kxa/plugins/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxa/apps/kxa/archives/trust.h"

PackageFile::PackageFile(const wxString& path) : m_path(path) {
  m_fd = open(path.fn_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

PackageFile::~PackageFile() {
  if (m_fd >= 0) close(m_fd);
}

wxString PackageFile::UntrustedReason() const {
  struct stat st;
  if (m_fd < 0 || fstat(m_fd, &st) != 0) return "cannot be examined";
  // The non-blocking open lets a FIFO get this far, so the file type is checked before the trust
  // rules.
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  return UntrustedFileReason(st);
}

bool PackageFile::Unzip(const wxString& directory, KxaCore::UnzipCallback callback,
                        void* context) const {
  return m_fd >= 0 && KxaCore::Unzip(m_fd, m_path, directory, callback, context);
}
