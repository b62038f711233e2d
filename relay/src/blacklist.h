// The file type blacklist: a package holding an entry whose name ends in a
// listed extension is refused.
#pragma once

#include <string>
#include <vector>

#include "vurrelay.h"

namespace vurrelay {

// The extensions of a list separated by ";" or ",": blanks around them and a
// leading "." dropped, lowercase, empty ones left out.
std::vector<std::string> ParseBlacklist(const std::string& list);

// True when the entry name's last part ends in "." + one of the extensions,
// compared without case.
bool Blacklisted(const std::string& entryName, const std::vector<std::string>& extensions);

// Checks the entries of the package open as `archive`:
// VURRELAY_STATUS_BLACKLISTED when one is blacklisted,
// VURRELAY_STATUS_BAD_PACKAGE when it is no readable ZIP archive.
VURRELAY_Status CheckBlacklist(int archive, const std::vector<std::string>& extensions,
                               std::string* offending);

}  // namespace vurrelay
