// Unpacking a package (a ZIP archive) into a directory.
#pragma once

#include <string>
#include <vector>

#include "vurrelay.h"

namespace vurrelay {

// Extracts every entry of the archive open as `archive` (read only; it is
// read from its start and stays open) under destination (created when
// missing). Before anything is written the whole archive is checked: an entry
// whose name has a ".." part gives VURRELAY_STATUS_UNSAFE_ENTRY (the archive
// reader drops a leading "/", so absolute names land inside destination). No
// entry becomes a symbolic link: the archive reader reports link entries as
// plain files. While writing, an existing symbolic link on an entry's way
// inside destination gives VURRELAY_STATUS_UNSAFE_ENTRY too. Folders and files
// are made through descriptors opened from destination without following
// links, so a folder swapped for a link meanwhile can never lead outside it.
// Each file is written to a temporary name (created exclusively) and renamed
// once its checksum is verified, so a damaged entry never appears under its
// name; no temporary file stays behind.
// VURRELAY_STATUS_NOT_FOUND when the archive is not a regular file,
// VURRELAY_STATUS_BAD_PACKAGE when it cannot be read, VURRELAY_STATUS_IO_ERROR
// when writing fails.
VURRELAY_Status ExtractPackage(int archive, const std::string& destination);

// The names of the entries of the archive open as `archive` (read from its
// start), as stored. VURRELAY_STATUS_BAD_PACKAGE when it cannot be read.
VURRELAY_Status ListEntries(int archive, std::vector<std::string>* names);

}  // namespace vurrelay
