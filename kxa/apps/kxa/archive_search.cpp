#include "kxa/apps/kxa/archive_search.h"

#include <unistd.h>

#include <wx/confbase.h>  // wxExpandEnvVars
#include <wx/filename.h>
#include <wx/log.h>

#include "kxa/apps/kxa/archive_listing.h"
#include "kxa/apps/kxa/file_trust.h"
#include "kxa/apps/kxa/tokenize.h"
#include "kxa/core/trace.h"

wxString NormalizeAgainst(const wxString& path, const wxString& base) {
  wxFileName name(path);
  // No wxPATH_NORM_ENV_VARS: references were expanded once already, where
  // that is wanted, and a "$" in a file name must stay a "$".
  name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE, base);
  return name.GetFullPath();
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
    wxString path = wxExpandEnvVars(entry);
    if (!wxFileName(path).IsAbsolute()) path = NormalizeAgainst(path, binDir);

    // Only the last component may hold wildcards; the directory is taken
    // literally.
    const size_t slash = path.rfind('/');
    const wxString dir = slash == wxString::npos ? wxString() : path.substr(0, slash == 0 ? 1 : slash);
    const wxString last = slash == wxString::npos ? path : path.substr(slash + 1);

    std::vector<wxString> matches;
    if (access(dir.fn_str(), R_OK) == 0) matches = ListMatchingFiles(dir, last);
    if (matches.empty()) {
      if (!HasWildcard(last)) wxLogWarning("%s: no matches", entry);
      continue;
    }
    // A match is its directory plus a name without "/" that is neither "."
    // nor "..": a normal directory needs no folding per file.
    const bool normalDir = IsNormalAbsolute(dir);
    for (const wxString& match : matches) {
      const wxString file = normalDir ? match : NormalizeAgainst(match, binDir);
      if (access(file.fn_str(), R_OK) != 0) {
        wxLogWarning("Extension file '%s' isn't readable", file);
        continue;
      }
      if (wildcard) {
        const std::string reason = UntrustedFileReason(file);
        if (!reason.empty()) {
          wxLogWarning("Extension file '%s' %s, not enabling it", file, wxString::FromUTF8(reason));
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
