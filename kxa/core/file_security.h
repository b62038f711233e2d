// Owner-only permissions.
#pragma once

#include <wx/string.h>

namespace KxaCore {

// A directory gets 0700, anything else 0600. path itself is followed when it
// is a symbolic link; with recursive, everything below a directory is secured
// as well, where symbolic links are skipped (neither followed nor changed,
// even when an entry is swapped for one meanwhile: each is judged and changed
// through a descriptor opened without following links).
// False when the path is missing or something could not be changed.
bool SecureFileOrDirectory(const wxString& path, bool recursive);

}  // namespace KxaCore
