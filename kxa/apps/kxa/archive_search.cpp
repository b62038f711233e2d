#include "kxa/apps/kxa/archive_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <wx/confbase.h>  // wxExpandEnvVars
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>  // wxGetUserHome

#include "kxa/apps/kxa/archive_listing.h"
#include "kxa/apps/kxa/file_trust.h"
#include "kxa/apps/kxa/tokenize.h"
#include "kxa/core/trace.h"

namespace {

// True unless path begins with a "~" or "~user" component that names no home
// directory. wxFileName would drop such a component and leave the rest
// relative: "~nobody/x" would become "x".
bool TildeResolves(const wxString& path) {
  if (!path.StartsWith("~")) return true;
  const size_t slash = path.find('/');
  if (slash == wxString::npos) return true;  // a file name, never expanded
  return !wxGetUserHome(path.substr(1, slash - 1)).empty();
}

// path (made absolute against base when relative) with its empty, "." and
// ".." components folded; ".." at the root stays at the root. It ends in "/"
// when directory is true (and when it is the root).
wxString FoldComponents(const wxString& path, const wxString& base, bool directory) {
  const wxString whole = path.StartsWith("/") ? path : base + "/" + path;
  std::vector<wxString> parts;
  size_t start = 0;
  while (start <= whole.length()) {
    size_t end = whole.find('/', start);
    if (end == wxString::npos) end = whole.length();
    const wxString part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  wxString folded;
  for (const wxString& part : parts) folded << "/" << part;
  if (folded.empty()) return "/";
  if (directory) folded += "/";
  return folded;
}

}  // namespace

wxString NormalizeAgainst(const wxString& path, const wxString& base) {
  wxFileName name(path);
  // No wxPATH_NORM_ENV_VARS: references were expanded once already, where
  // that is wanted, and a "$" in a file name must stay a "$".
  int flags = wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE;
  if (TildeResolves(path)) flags |= wxPATH_NORM_TILDE;
  name.Normalize(flags, base);
  // wxFileName leaves what it takes for a file name alone ("x/.." stays as
  // it is, and so does a ".." above the root) and a home directory as HOME
  // gives it (which may be relative): fold what is left.
  return FoldComponents(name.GetFullPath(), base, path.EndsWith("/"));
}

wxString EntryPath(const wxString& entry, const wxString& binDir) {
  const wxString path = wxExpandEnvVars(entry);
  return wxFileName(path).IsAbsolute() ? path : NormalizeAgainst(path, binDir);
}

namespace {

// An absolute path with nothing left to fold: no empty, "." or ".."
// component (a trailing "/" aside).
bool IsNormalAbsolute(const wxString& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start < path.length()) {
    size_t end = path.find('/', start);
    if (end == wxString::npos) end = path.length();
    const wxString part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<wxString> ExpandArchiveEntries(const wxString& list, const wxString& binDir,
                                           const std::function<bool(const wxString&)>& versionOk,
                                           const wxString& traceModule) {
  std::vector<wxString> result;
  std::vector<wxString> entries;
  Tokenize(entries, list, ";");
  for (const wxString& entry : entries) {
    const bool wildcard = HasWildcard(entry);
    const wxString path = EntryPath(entry, binDir);

    // Only the last component may hold wildcards; the directory is taken
    // literally.
    const size_t slash = path.rfind('/');
    const wxString dir = slash == wxString::npos ? wxString() : path.substr(0, slash == 0 ? 1 : slash);
    const wxString last = slash == wxString::npos ? path : path.substr(slash + 1);

    std::optional<DirectoryListing> listing;
    if (access(dir.fn_str(), R_OK) == 0) listing.emplace(dir, last);
    if (!listing || listing->Files().empty()) {
      if (!HasWildcard(last)) wxLogWarning("%s: no matches", entry);
      continue;
    }
    // A match is its directory plus a name without "/" that is neither "."
    // nor "..": in a normal directory the path needs no folding, and names
    // the same file as the name does relative to the open directory.
    const bool normalDir = IsNormalAbsolute(dir);
    // wxString cannot be moved: grow the result once, not by copying.
    const size_t needed = result.size() + listing->Files().size();
    if (result.capacity() < needed) result.reserve(std::max(needed, 2 * result.capacity()));
    wxString normalized;
    for (const ListedFile& match : listing->Files()) {
      const wxString& file = normalDir ? match.path : (normalized = NormalizeAgainst(match.path, binDir));
      const bool readable = normalDir ? faccessat(listing->Fd(), match.name.c_str(), R_OK, 0) == 0
                                      : access(file.fn_str(), R_OK) == 0;
      if (!readable) {
        wxLogWarning("Extension file '%s' isn't readable", file);
        continue;
      }
      if (wildcard) {
        // Relative to the open directory where the name denotes the file,
        // which spares a lookup of the whole path per archive.
        struct stat st;
        const wxString reason = normalDir && fstatat(listing->Fd(), match.name.c_str(), &st, 0) == 0
                                    ? UntrustedFileReason(st)
                                    : UntrustedFileReason(file);
        if (!reason.empty()) {
          wxLogWarning("Extension file '%s' %s, not enabling it", file, reason);
          continue;
        }
        if (!versionOk(file)) continue;
      }
      KXA_TRACE(traceModule, "Adding extension file '%s' to the search path.", file);
      result.push_back(file);
    }
  }
  return result;
}
