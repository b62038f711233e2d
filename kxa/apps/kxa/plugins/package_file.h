// A plugin package opened once: its checks and its unpacking look at that one
// open file, never at whatever its name points to by then.
#pragma once

#include <wx/string.h>

#include "kxa/core/unzip.h"

class PackageFile {
 public:
  // Opens path for reading (a link is followed; a FIFO never blocks).
  explicit PackageFile(const wxString& path);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // False when the package could not be opened.
  bool IsReadable() const { return m_fd >= 0; }
  // Empty when the open file may be acted on; otherwise why not, as a phrase
  // that follows the package's name (archives/trust.h, or "is not a regular file").
  wxString UntrustedReason() const;
  // KxaCore::Unzip of the open file; its messages name the package's path.
  bool Unzip(const wxString& directory, KxaCore::UnzipCallback callback, void* context) const;

 private:
  int m_fd = -1;
  wxString m_path;
};
