// Turning the entries of the archive list into archive files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

namespace KxaCore {
class AdmittedArchives;
}

// path with a "~" or "~user" prefix replaced by the home directory, "." and
// ".." folded and, when still relative, made absolute against base (never the
// working directory). Environment references are left as they are. The
// outcome is absolute, with no empty, "." or ".." component (a ".." at the root
// is the root); it ends in "/" only when path did or when it is the root. A
// "~" that names no home directory (an unknown user, an empty HOME) is an
// ordinary character; a "~" or "~user" without a "/" after it is a file name.
// base is an absolute directory.
wxString NormalizeAgainst(const wxString& path, const wxString& base);

// One entry of the archive list as a path: environment references expanded
// as wxExpandEnvVars does ($NAME, ${NAME} and $(NAME) take the variable's
// value, a reference to an unset variable stays as written, "\$" is a literal
// "$"), then, when the outcome is relative, NormalizeAgainst(outcome, binDir).
// An absolute outcome is taken as written.
wxString EntryPath(const wxString& entry, const wxString& binDir);

// The archive files of the ";"-separated list, in order, duplicates kept.
// Each entry has its environment references expanded (wxExpandEnvVars), is
// normalised against binDir when relative, and names the files of its
// directory that match its last component (DirectoryListing). An entry
// without a wildcard in its last component that finds nothing is logged as
// the warning "<entry>: no matches"; an unreadable match is left out with a
// warning. An entry that has a wildcard anywhere (as written) is refused as
// a whole, with a warning, when its folder (as opened) is not trusted
// (UntrustedFileReason: owned by neither root nor the agent's user, or
// writable by group or others, sticky or not). Each file it reaches is opened
// once, relative to that folder, and must be trusted as opened and pass
// versionOk, which logs its own refusals; admitted (when not null) then keeps
// that open file as the archive of its path, for the loader. Each admitted
// file is traced under traceModule.
std::vector<wxString> ExpandArchiveEntries(const wxString& list, const wxString& binDir,
                                           const std::function<bool(const wxString&)>& versionOk,
                                           const wxString& traceModule,
                                           KxaCore::AdmittedArchives* admitted = nullptr);

// The same, with versionOk also given the folder the file was opened in (its
// descriptor) and the file's name there, for a check relative to that
// folder; dirFd is -1 when the check is to go by path (a folder named with
// "." or ".." components, whose normalised path the warnings show).
using VersionCheckAt =
    std::function<bool(int dirFd, const std::string& name, const wxString& path)>;
std::vector<wxString> ExpandArchiveEntries(const wxString& list, const wxString& binDir,
                                           const VersionCheckAt& versionOk,
                                           const wxString& traceModule,
                                           KxaCore::AdmittedArchives* admitted = nullptr);
