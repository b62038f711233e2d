// Listing the archive files that one entry of the archive list matches.
#pragma once

#include <vector>

#include <wx/string.h>

// True when text holds a wildcard character ("*" or "?").
bool HasWildcard(const wxString& text);

// The files directly in directory dir (no recursion) whose names match
// pattern by wxWidgets wildcard matching: "*" matches any run of characters,
// "?" exactly one, everything else is literal and case-sensitive; an empty
// pattern matches every file. Only regular files count (a symbolic link
// counts as what it points to, so a link to a file is a file and a dangling
// link is nothing); names that begin with a dot are never listed. Each result
// is dir, "/" and the name, and the results are sorted by the character codes
// of these full paths (never by the locale). An unreadable or missing
// directory gives an empty list.
std::vector<wxString> ListMatchingFiles(const wxString& dir, const wxString& pattern);
