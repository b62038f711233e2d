// Opening files of a source folder, which may belong to another user: a path
// from its catalogue must stay inside the folder and end at a regular file.
#pragma once

#include <string>

#include "descriptors.h"
#include "vurrelay.h"

namespace vurrelay {

// Opens a source folder named by the caller (links on its path are the
// caller's choice). VURRELAY_STATUS_NOT_FOUND when it is no folder.
VURRELAY_Status OpenSourceFolder(const std::string& path, UniqueFd* folder);

// Opens `relative` below the source folder for reading, following only links
// that stay inside it, without blocking on a FIFO. VURRELAY_STATUS_NOT_FOUND
// when missing; VURRELAY_STATUS_UNSAFE_SOURCE when the path leaves the folder
// (through a link, however it is swapped) or ends at anything but a regular
// file; VURRELAY_STATUS_IO_ERROR otherwise.
VURRELAY_Status OpenSourceFile(int folder, const std::string& relative, UniqueFd* file);

}  // namespace vurrelay
