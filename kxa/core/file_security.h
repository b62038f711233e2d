// Owner-only permissions.
#pragma once

#include <wx/string.h>

namespace KxaCore {

// A directory gets 0700, a file 0600; with recursive, everything below a
// directory as well. False when the path is missing or cannot be changed.
bool SecureFileOrDirectory(const wxString& path, bool recursive);

}  // namespace KxaCore
