#include "kxa/apps/kxa/archives/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <wx/confbase.h>  // wxExpandEnvVars
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>  // wxGetUserHome

#include "kxa/apps/kxa/archives/listing.h"
#include "kxa/apps/kxa/archives/trust.h"
#include "kxa/apps/kxa/tokenize.h"
#include "kxa/core/trace.h"
#include "kxa/core/zip_loader.h"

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

namespace {

// Owns a descriptor until it is handed on.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    const int kept = fd;
    fd = -1;
    return kept;
  }
};

// The reason the folder open as dirFd must not supply archives; empty when
// it may.
wxString UntrustedFolderReason(int dirFd) {
  struct stat st;
  if (fstat(dirFd, &st) != 0) {
    const int err = errno;
    return "cannot be examined: " + wxString(strerror(err));
  }
  return UntrustedFileReason(st);
}

}  // namespace

std::vector<wxString> ExpandArchiveEntries(const wxString& list, const wxString& binDir,
                                           const std::function<bool(const wxString&)>& versionOk,
                                           const wxString& traceModule,
                                           KxaCore::AdmittedArchives* admitted) {
  return ExpandArchiveEntries(
      list, binDir, VersionCheckAt([&versionOk](int, const std::string&, const wxString& path) {
        return versionOk(path);
      }),
      traceModule, admitted);
}

std::vector<wxString> ExpandArchiveEntries(const wxString& list, const wxString& binDir,
                                           const VersionCheckAt& versionOk,
                                           const wxString& traceModule,
                                           KxaCore::AdmittedArchives* admitted) {
  std::vector<wxString> result;
  std::vector<wxString> entries;
  Tokenize(entries, list, ";");
  const bool tracing = KxaCore::LogTraceIsEnabled(traceModule);
  for (const wxString& entry : entries) {
    const bool wildcard = HasWildcard(entry);
    const wxString path = EntryPath(entry, binDir);

    // Only the last component may hold wildcards; the directory is taken
    // literally.
    const size_t slash = path.rfind('/');
    const wxString dir =
        slash == wxString::npos ? wxString() : path.substr(0, slash == 0 ? 1 : slash);
    const wxString last = slash == wxString::npos ? path : path.substr(slash + 1);

    std::optional<DirectoryListing> listing;
    if (access(dir.fn_str(), R_OK) == 0) listing.emplace(dir, last);
    // The folder as it is open is the one its names are taken from below.
    if (wildcard && listing && listing->Fd() >= 0) {
      const wxString reason = UntrustedFolderReason(listing->Fd());
      if (!reason.empty()) {
        wxLogWarning("Extension folder '%s' %s, not enabling its archives", dir, reason);
        continue;
      }
    }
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
    std::string fileUtf8;
    for (const ListedFile& match : listing->Files()) {
      const wxString& file =
          normalDir ? match.path : (normalized = NormalizeAgainst(match.path, binDir));
      if (!wildcard) {
        // Named exactly: the operator's choice, used by its path as it is.
        const bool readable = normalDir ? faccessat(listing->Fd(), match.name.c_str(), R_OK, 0) == 0
                                        : access(file.fn_str(), R_OK) == 0;
        if (!readable) {
          wxLogWarning("Extension file '%s' isn't readable", file);
          continue;
        }
      } else {
        // Opened once, by its name in the open folder (a link in it is
        // followed), and judged as opened; that open file is what the loader
        // will read, whatever the name says later. Non-blocking, so that a
        // FIFO put there cannot hold the start up.
        OwnedFd archive;
        archive.fd = openat(listing->Fd(), match.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (archive.fd < 0 || fstat(archive.fd, &st) != 0) {
          wxLogWarning("Extension file '%s' isn't readable", file);
          continue;
        }
        const wxString reason =
            S_ISREG(st.st_mode) ? UntrustedFileReason(st) : wxString("is not a regular file");
        if (!reason.empty()) {
          wxLogWarning("Extension file '%s' %s, not enabling it", file, reason);
          continue;
        }
        // In a normal directory its version file is opened beside it, in the
        // open folder; otherwise by the normalised path, as the warnings name it.
        if (!versionOk(normalDir ? listing->Fd() : -1, match.name, file)) continue;
        if (admitted || tracing) fileUtf8 = file.utf8_str().data();
        if (admitted) admitted->Admit(fileUtf8, archive.Release(), st);
      }
      if (tracing && !wildcard) fileUtf8 = file.utf8_str().data();
      // The text put together directly, in UTF-8: formatting or converting
      // it shows over thousands of archives.
      if (tracing) {
        KxaCore::LogTraceUtf8(traceModule, __FILE__, __LINE__, __func__,
                              "Adding extension file '" + fileUtf8 + "' to the search path.");
      }
      result.push_back(file);
    }
  }
  return result;
}
