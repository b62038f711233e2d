/*
 * Cuts package base names at their dashes and dots: the plugin's name is read from the front, the
 * release from the back. Dashes inside a plugin's name therefore don't disturb the release check.
 */
#include "kxa/apps/kxa/plugins/names.h"

#include "kxa/core/release.h"

wxString GetPluginName(const wxString& baseName) {
  const size_t first = baseName.find('-');
  if (first == wxString::npos) return baseName;
  const wxString rest = baseName.substr(first + 1);
  const size_t second = rest.find('-');
  return second == wxString::npos ? rest : rest.substr(0, second);
}

bool PluginReleaseIsAccepted(const wxString& baseName) {
  const size_t dot = baseName.rfind('.');
  if (dot == wxString::npos) return true;
  const wxString withoutArch = baseName.substr(0, dot);

  const size_t buildDash = withoutArch.rfind('-');
  if (buildDash == wxString::npos) return true;
  const wxString withoutBuild = withoutArch.substr(0, buildDash);

  const size_t releaseDash = withoutBuild.rfind('-');
  // In "a--7.x" the cuts leave "a-", whose dash is the last character: an empty release, so
  // accepted.
  if (releaseDash == wxString::npos || releaseDash + 1 == withoutBuild.length()) return true;

  const wxString ours =
      wxString::Format("%d.%d.%d", KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR, KXA_RELEASE_PATCH);
  return withoutBuild.substr(releaseDash + 1) == ours;
}
