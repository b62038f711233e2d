// Pid files: the decimal pid and a line end.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

namespace KxaCore {

// The recorded pid; 0 when the file is missing, unreadable, a symbolic link,
// not a regular file, or malformed (anything but a positive decimal number,
// optionally surrounded by white space, in at most 32 bytes).
pid_t ReadPidFile(const wxString& path);
// Records the caller's pid ("<pid>\n", mode 0644) atomically: a temporary file
// in the same directory, then rename. A symbolic link at path is replaced,
// never followed. False on failure, leaving no temporary file behind.
bool WritePidFile(const wxString& path);

}  // namespace KxaCore
