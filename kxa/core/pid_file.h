// Pid files: the decimal pid and a line end.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

namespace KxaCore {

// The recorded pid; 0 when the file is missing, unreadable or malformed.
pid_t ReadPidFile(const wxString& path);
// Records the caller's pid atomically (a temporary file in the same directory,
// then rename), never following a symbolic link at path. False on failure.
bool WritePidFile(const wxString& path);

}  // namespace KxaCore
