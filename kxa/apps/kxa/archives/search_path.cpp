// The archive search path (app.lua.zippath).
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "kxa/apps/kxa/archives/entries.h"
#include "kxa/apps/kxa/kxa.h"
#include "kxa/core/trace.h"

namespace {

// A file once symbolic links are followed; a directory of that name is not.
bool IsFile(const wxString& path) {
  struct stat st;
  return stat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void CAgentApp::ExpandZippath() {
  const wxString binDir = m_dom->GetWxString("app.path.bin");
  const wxString appName = GetAppName();

  // The core archives are the agent's own: taken as built, without a
  // version check.
  std::vector<wxString> result;
  const wxString appArchive = binDir + "/kxa_core/" + appName + ".kxe";
  const wxString defaultArchive = binDir + "/kxa_core/kxa.kxe";
  if (IsFile(appArchive)) result.push_back(appArchive);
  if (appName != "kxa" && IsFile(defaultArchive)) result.push_back(defaultArchive);

  const wxString list = AddExtensionFolder(m_options.zipPath, binDir);
  KXA_TRACE(s_Trace, "zipFilespec: %s", list);
  if (!list.empty()) {
    auto admitted = std::make_shared<KxaCore::AdmittedArchives>();
    const std::vector<wxString> found = ExpandArchiveEntries(
        list, binDir,
        VersionCheckAt([this](int dirFd, const std::string& name, const wxString& archive) {
          return ExtensionVersionIsOKAt(dirFd, name, archive);
        }),
        s_Trace, admitted.get());
    result.insert(result.end(), found.begin(), found.end());
    m_admittedArchives = std::move(admitted);
  }

  if (result.empty()) {
    KXA_TRACE(s_Trace, "app.lua.zippath empty ");
    return;
  }
  // Joined in UTF-8, as the domain keeps it: converting the whole list shows
  // with thousands of archives.
  std::string joined;
  for (const wxString& archive : result) {
    if (!joined.empty()) joined += ';';
    joined += archive.utf8_str().data();
  }
  m_dom->Set("app.lua.zippath", joined);
  if (KxaCore::LogTraceIsEnabled(s_Trace)) {
    KxaCore::LogTraceUtf8(s_Trace, __FILE__, __LINE__, __func__,
                          "app.lua.zippath '" + joined + "' ");
  }
}
