// The extension folder and the release check of extension archives.
#include <sys/stat.h>

#include "kxa/apps/kxa/archives/entries.h"
#include "kxa/apps/kxa/archives/version_file.h"
#include "kxa/apps/kxa/kxa.h"
#include "kxa/core/release.h"

wxString CAgentApp::AddExtensionFolder(const wxString& zipPath, const wxString& binDir) const {
  const wxString& extDir = m_options.extDir;
  if (extDir.empty()) return zipPath;
  // Taken as a directory: "ext" and "ext/" are the same folder.
  wxString folder = NormalizeAgainst(extDir.EndsWith("/") ? extDir : extDir + "/", binDir);
  struct stat st;
  // A missing folder, or a file of that name, leaves the list unchanged without a warning.
  if (stat(folder.fn_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return zipPath;
  if (folder.length() > 1 && folder.EndsWith("/")) folder.RemoveLast();
  return (zipPath.empty() ? wxString() : zipPath + ";") + (folder == "/" ? wxString() : folder) +
         "/*.kxe";
}

bool CAgentApp::ExtensionVersionIsOK(const wxString& archivePath) {
  return ExtensionReleaseMatches(archivePath, KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR,
                                 KXA_RELEASE_PATCH);
}

bool CAgentApp::ExtensionVersionIsOKAt(int dirFd, const std::string& name,
                                       const wxString& archivePath) {
  // Without a folder descriptor, name has nothing to be relative to, so the version file is found
  // through archivePath.
  if (dirFd < 0) return ExtensionVersionIsOK(archivePath);
  return ExtensionReleaseMatchesAt(dirFd, name, archivePath, KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR,
                                   KXA_RELEASE_PATCH);
}
