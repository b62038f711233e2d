// Listing the archive files that one entry of the archive list matches.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

// True when text holds a wildcard character ("*" or "?").
bool HasWildcard(const wxString& text);

// One listed file: its full path, and its name as the directory holds it
// (for calls relative to the open directory).
struct ListedFile {
  wxString path;
  std::string name;
};

// The files directly in directory dir (no recursion) whose names match
// pattern by wxWidgets wildcard matching: "*" matches any run of characters,
// "?" exactly one, everything else is literal and case-sensitive; an empty
// pattern matches every file. Only regular files count (a symbolic link
// counts as what it points to, so a link to a file is a file and a dangling
// link is nothing); names that begin with a dot are never listed. Each path
// is dir, "/" and the name, and the files are sorted by the character codes
// of these full paths (never by the locale). An unreadable or missing
// directory lists nothing. The directory stays open while the listing lives.
class DirectoryListing {
 public:
  DirectoryListing(const wxString& dir, const wxString& pattern);

  // The open directory, for *at() calls with a file's name; -1 when it could
  // not be opened.
  int Fd() const { return m_dir ? dirfd(m_dir.get()) : -1; }
  const std::vector<ListedFile>& Files() const { return m_files; }

 private:
  struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> m_dir;
  std::vector<ListedFile> m_files;
};

// The paths of DirectoryListing(dir, pattern), in its order.
std::vector<wxString> ListMatchingFiles(const wxString& dir, const wxString& pattern);
