// Small file-system helpers over POSIX calls.
#pragma once

#include <cstddef>
#include <string>

#include "vurrelay.h"

namespace vurrelay {

// directory + "/" + name (no doubled slash).
std::string JoinPath(const std::string& directory, const std::string& name);

// The part after the last "/".
std::string BaseName(const std::string& path);

// Reads a whole file. VURRELAY_STATUS_NOT_FOUND when it does not exist,
// VURRELAY_STATUS_IO_ERROR when it cannot be read.
VURRELAY_Status ReadWholeFile(const std::string& path, std::string* text);

// Writes text to a temporary name beside path, flushes it to disk and renames
// it over path, so readers see the old or the new content, never a mix.
VURRELAY_Status WriteFileAtomically(const std::string& path, const std::string& text);

// Creates the directory and its missing parents (mode 0755).
// VURRELAY_STATUS_NOT_A_REPOSITORY when the path or a parent exists and is not a
// directory, VURRELAY_STATUS_IO_ERROR when creation fails otherwise.
VURRELAY_Status MakeDirectories(const std::string& path);

bool IsDirectory(const std::string& path);
bool FileExists(const std::string& path);

// True when both paths name the same existing file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// Creates and opens (write only, mode 0644) a new temporary file beside final,
// named "<dir>/.<base>.XXXXXX.part" (never ending in ".zip"); sets *name.
// Returns the descriptor, or -1.
int CreateTemporaryBeside(const std::string& final, std::string* name);

// Writes all size bytes, retrying short writes and EINTR. False on an error.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace vurrelay
