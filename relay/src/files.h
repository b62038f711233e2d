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

// Creates the directory and its missing parents (mode 0755).
// VURRELAY_STATUS_NOT_A_REPOSITORY when the path or a parent exists and is not a
// directory, VURRELAY_STATUS_IO_ERROR when creation fails otherwise.
VURRELAY_Status MakeDirectories(const std::string& path);

bool IsDirectory(const std::string& path);
bool FileExists(const std::string& path);

// Creates and opens (write only, mode 0644) a new temporary file beside final,
// named "<dir>/.<base>.XXXXXX.part" (never ending in ".zip"); sets *name.
// Returns the descriptor, or -1.
int CreateTemporaryBeside(const std::string& final, std::string* name);

}  // namespace vurrelay
