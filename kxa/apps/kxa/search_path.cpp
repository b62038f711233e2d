// The archive search path (app.lua.zippath).
#include "kxa/apps/kxa/kxa.h"

// Archives are not searched yet: the application's Lua code is found through
// the package paths only, and app.lua.zippath stays as it is.
int CAgentApp::ExpandZippath() { return 0; }
