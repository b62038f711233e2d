// The background supervisor (--background).
#include <cstdio>

#include <wx/log.h>

#include "kxa/apps/kxa/kxa.h"

// Daemonizing and supervising workers are not built yet: a background start
// is refused with an error rather than run half-way.
int CAgentApp::RunSupervisor() {
  fputs("Background mode is not available in this build.\n", stderr);
  wxLogError("Background mode is not available in this build.");
  return -1;
}
