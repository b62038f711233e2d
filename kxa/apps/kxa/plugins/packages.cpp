// Plugin packages beside the executable: removal, then installation.
//
// A plugin package "*.kxp" in the bin directory is unpacked into the bin
// directory and then moved to "<package>.done"; a removal package "*.kxu"
// names the files a plugin installed, which are deleted, and is then deleted
// itself. Each package's outcome becomes an agent event; a package that is
// refused or fails stays where it is and is tried again at the next start
// with --install_plugins. Nothing here ever stops the agent's start.
//
// The agent runs as root and acts on what these packages contain, so a
// package that someone other than root or the agent's own user could have
// put there or changed (archives/trust.h) is refused. Each package is opened
// once: the checks and the unpacking use that open file (plugins/package_file.h),
// whatever its name points to meanwhile. Entries that would reach outside the
// bin directory make Unzip refuse the whole package before it writes anything
// or calls back (unzip.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/zipstrm.h>

#include "kxa/apps/kxa/archives/listing.h"
#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/plugins/names.h"
#include "kxa/apps/kxa/plugins/package_file.h"
#include "kxa/core/agent_event.h"
#include "kxa/core/clock.h"
#include "kxa/core/trace.h"
#include "kxa/core/unzip.h"

namespace {

const int32_t kEventPluginInstalled = 5101;
const int32_t kEventPluginNotInstalled = 5102;
const int32_t kEventPluginRemoved = 5105;
const int32_t kEventPluginRemovalFailed = 5106;

// Starts the event of one package: "plugin|base name|full path" and the time.
void BeginEvent(KxaCore::CAgentEvent& event, const wxFileName& package) {
  const wxString baseName = package.GetName();
  event.SetText(
      wxString::Format("%s|%s|%s", GetPluginName(baseName), baseName, package.GetFullPath()));
  const int64_t millis = KxaCore::TimeNowMillis();
  event.SetTimeMillis(millis);
  event.SetTimeSeconds(millis / 1000);
}

void FinishEvent(KxaCore::CDom& dom, KxaCore::CAgentEvent& event, int32_t number,
                 wxLogLevel level) {
  event.SetNumber(number);
  event.SetSeverity(KxaCore::CAgentEvent::ToSeverity(level));
  dom.AgentEventWrite(event);
}

// True when the package must not be acted on, with the reason as the rest of
// a warning that starts with the package's name.
bool IsUntrusted(const PackageFile& package, wxString& reason) {
  reason = package.UntrustedReason();
  return !reason.empty();
}

// An unpacked package becomes "<path>.done", replacing an earlier one. The
// framework's own complaints are kept quiet: the one error line says which
// package stays pending, and why.
void MoveToDone(const wxString& path) {
  bool moved;
  long error;
  {
    wxLogNull quiet;
    moved = wxRenameFile(path, path + ".done", true);
    error = static_cast<long>(wxSysErrorCode());
  }
  if (!moved) wxLogSysError(error, "Unable to delete %s", path);
}

void DeletePackage(const wxString& path) {
  if (unlink(path.fn_str()) != 0) {
    const long error = errno;
    wxLogSysError(error, "Unable to delete %s", path);
  }
}

}  // namespace

void CAgentApp::UninstallOldPlugins() {
  const wxString bin = m_dom->GetWxString("app.path.bin");
  const std::vector<wxString> packages = ListMatchingFiles(bin, "*.kxu");
  if (packages.empty()) return;

  KxaCore::CAgentEvent event;
  for (const wxString& path : packages) {
    const wxFileName package(path);
    BeginEvent(event, package);
    bool removed = false;
    wxString untrusted;
    const PackageFile file(path);
    if (!file.IsReadable()) {
      wxLogWarning("Plugin file '%s' isn't readable", path);
    } else if (IsUntrusted(file, untrusted)) {
      wxLogWarning("Plugin file '%s' %s, not removing", path, untrusted);
    } else {
      KXA_TRACE(s_Trace, "Removing files from %s", path);
      if (file.Unzip(bin, &CAgentApp::UninstallPluginZipCB, this)) {
        KXA_TRACE(s_Trace, "Successfully removed files for plugin '%s'. Deleting '%s'",
                  package.GetName(), path);
        DeletePackage(path);
        removed = true;
      }
    }
    if (removed)
      FinishEvent(*m_dom, event, kEventPluginRemoved, wxLOG_Info);
    else
      FinishEvent(*m_dom, event, kEventPluginRemovalFailed, wxLOG_Warning);
  }
  m_dom->Set("kxa.HeartbeatNow", true);
}

void CAgentApp::InstallNewPlugins() {
  const wxString bin = m_dom->GetWxString("app.path.bin");
  // Left-overs of core updates; whether they go is of no further interest.
  for (const wxString& path : ListMatchingFiles(bin, "Agent-Core*")) unlink(path.fn_str());

  const std::vector<wxString> packages = ListMatchingFiles(bin, "*.kxp");
  if (packages.empty()) return;

  KxaCore::CAgentEvent event;
  for (const wxString& path : packages) {
    const wxFileName package(path);
    BeginEvent(event, package);
    bool installed = false;
    wxString untrusted;
    std::unique_ptr<PackageFile> file;
    if (!CheckKXPVersion(package)) {
      wxLogWarning("Plugin file '%s' does not match KXA core version, not installing", path);
    } else if (!(file = std::make_unique<PackageFile>(path))->IsReadable()) {
      wxLogWarning("Plugin file '%s' isn't readable", path);
    } else if (IsUntrusted(*file, untrusted)) {
      wxLogWarning("Plugin file '%s' %s, not installing", path, untrusted);
    } else {
      KXA_TRACE(s_Trace, "Extracting files from %s", path);
      if (file->Unzip(bin, &CAgentApp::InstallPluginZipCB, this)) {
        KXA_TRACE(s_Trace, "Successfully extracted files for plugin '%s'. Deleting '%s'",
                  package.GetName(), path);
        MoveToDone(path);
        installed = true;
      }
    }
    if (installed)
      FinishEvent(*m_dom, event, kEventPluginInstalled, wxLOG_Info);
    else
      FinishEvent(*m_dom, event, kEventPluginNotInstalled, wxLOG_Warning);
  }
  m_dom->Set("kxa.HeartbeatNow", true);
}

bool CAgentApp::CheckKXPVersion(const wxFileName& packageFileName) {
  return PluginReleaseIsAccepted(packageFileName.GetName());
}

bool CAgentApp::InstallPluginZipCB(void* context, const wxZipEntry* entry,
                                   const wxString& /*path*/) {
  if (!context) return false;
  return static_cast<CAgentApp*>(context)->InstallPluginZipCB(entry);
}

bool CAgentApp::InstallPluginZipCB(const wxZipEntry* entry) {
  if (!entry) return true;
  KXA_TRACE(s_Trace, "  extracting: %s (%lu bytes)", entry->GetInternalName(),
            static_cast<unsigned long>(entry->GetSize()));
  return true;
}

bool CAgentApp::UninstallPluginZipCB(void* context, const wxZipEntry* entry, const wxString& path) {
  if (!context) return false;
  return static_cast<CAgentApp*>(context)->UninstallPluginZipCB(entry, path);
}

bool CAgentApp::UninstallPluginZipCB(const wxZipEntry* entry, const wxString& path) {
  if (!entry) return true;
  KXA_TRACE(s_Trace, "  removing: %s (%lu bytes)", entry->GetInternalName(),
            static_cast<unsigned long>(entry->GetSize()));
  // Unzip spells the path in UTF-8, as it would have written it. lstat, so
  // that a symbolic link is removed itself and never what it points to.
  const std::string target(path.utf8_str());
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(target.c_str());
  return false;
}
