// Plugin packages beside the executable: removal, then installation.
#include "kxa/apps/kxa/kxa.h"

// Plugin packages are not handled yet; --install_plugins changes nothing.
int CAgentApp::UninstallOldPlugins() { return 0; }
int CAgentApp::InstallNewPlugins() { return 0; }
