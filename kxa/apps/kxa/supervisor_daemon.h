// The double fork that turns the starting process into the background
// supervisor.
#pragma once

#include <string>

#include <wx/string.h>

#include "kxa/core/pid_file.h"

// Forks twice: the starting process ends (exit 0) once the supervisor has
// recorded its pid in pidFile (or has died), the middle one, a session leader
// in workdir, ends at once; the supervisor returns true, with its standard
// streams on /dev/null and InstallSupervisorSigterm(pidPath) in place. False
// (logged) when a fork failed, in the process where it failed. The caller
// comes with SIGTERM as it was; a supervisor is born with it blocked and
// unblocks it only once the handler is in place and the pid file written.
bool BecomeSupervisor(KxaCore::CPidFileLock& pidFile, const wxString& pidPath,
                      const std::string& workdir);
