/*
 * Applies one owner and mode test for both overloads: the path form runs stat, then delegates.
 */
#include "kxa/apps/kxa/archives/trust.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

wxString UntrustedFileReason(const wxString& path) {
  struct stat st;
  if (stat(path.fn_str(), &st) != 0) {
    // Saved first, since building the message could change errno.
    const int err = errno;
    return "cannot be examined: " + wxString(strerror(err));  // in the locale's encoding
  }
  return UntrustedFileReason(st);
}

wxString UntrustedFileReason(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return wxString::Format("is owned by user %lu, neither root nor the agent's own user",
                            static_cast<unsigned long>(st.st_uid));
  // Either bit is enough: mode 0664 is refused, 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return wxString();
}
