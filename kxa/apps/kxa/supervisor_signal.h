// The supervisor's SIGTERM handler: the documented stop of the background
// agent. The first external SIGTERM removes the pid file, forwards the signal
// to the process group (the worker runs its shutdown) and is counted; the
// supervisor's loop then ends once the worker has. A second one forwards
// again and ends the supervisor at once with 0. The supervisor's own
// forwarded SIGTERM, which comes back to it, is ignored.
#pragma once

#include <wx/string.h>

// Puts the handler in place for SIGTERM, with the supervisor's pid (the
// caller's) and pidFile prepared first. Call with SIGTERM blocked, so the
// handler never sees its state half set. A pid file path too long for the
// handler's buffer is left out: the handler then removes no file.
void InstallSupervisorSigterm(const wxString& pidFile);

// The external SIGTERMs the handler has taken so far.
int SupervisorSigterms();
