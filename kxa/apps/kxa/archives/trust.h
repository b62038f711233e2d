// Whether a file that the agent would load as code, or act on as a package,
// can only have been put there by someone trusted.
//
// The agent runs as root and executes the Lua code of its archives and the
// contents of its plugin packages. A file qualifies when it is owned by root
// or by the agent's own (effective) user and neither its group nor others may
// write it. The file is examined as opened (a symbolic link is followed), so
// what is checked is what would be read.
#pragma once

#include <sys/stat.h>

#include <wx/string.h>

// Empty when the file qualifies; otherwise why not, as a phrase that follows
// the file's name in a warning ("Plugin file '/x.kxp' " + reason):
//   "is writable by group or others"
//   "is owned by user 1000, neither root nor the agent's own user"
//   "cannot be examined: <system error text>"
wxString UntrustedFileReason(const wxString& path);
// The same rules for a file already examined with stat (or fstatat without
// AT_SYMLINK_NOFOLLOW).
wxString UntrustedFileReason(const struct stat& st);
