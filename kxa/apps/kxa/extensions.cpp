// The extension folder and the release check of extension archives.
#include "kxa/apps/kxa/kxa.h"

// Not built yet: no extension folder is searched and no archive is admitted.
void CAgentApp::AddExtensionFolder(const wxString&) {}
bool CAgentApp::ExtensionVersionIsOK(const wxString&) { return false; }
