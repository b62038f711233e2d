// The background supervisor (--background): the single-instance check, the
// double fork into a daemon, the pid file, and the loop that runs one worker
// at a time and restarts it under the rules of RestartPolicy.
//
// Single instance: the starting process takes an exclusive lock on the pid
// file before it decides anything and the supervisor inherits it through both
// forks and keeps it for its whole life; a worker closes its copy at once, so
// a worker left behind by a killed supervisor never holds it. A file whose
// lock can be taken is stale, whatever pid it names. The starting process
// ends once the supervisor has written its pid (or has died), so whoever
// reads the pid file after the start finds the supervisor's pid.
//
// The supervisor is single-threaded (nothing of the agent has started a
// thread before OnRun), so forking it is safe; each worker then builds its
// own threads in the worker sequence.
//
// Its parts:
//   supervisor_daemon.cpp  the double fork, the pid recorded
//   supervisor_signal.cpp  the SIGTERM handler (the documented stop)
//   supervisor_loop.cpp    the loop over the states of supervisor_states.h
//   worker_wait.cpp        the wait for a worker, its end as a WorkerEnd
//   restart_policy.cpp     the restart rules
#include <cstdlib>
#include <string>

#include <wx/log.h>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/supervisor_daemon.h"
#include "kxa/apps/kxa/supervisor_loop.h"
#include "kxa/core/pid_file.h"

namespace {

// Locks the pid file at path, or ends the process with 1 when another
// supervisor holds it.
KxaCore::CPidFileLock LockPidFile(const wxString& path) {
  // Held from here on, through both forks, by the supervisor alone: two
  // starts at the same moment cannot both get it.
  KxaCore::CPidFileLock pidFile = KxaCore::CPidFileLock::Acquire(path);
  if (pidFile.state() == KxaCore::CPidFileLock::State::kHeldElsewhere) {
    wxLogError("%.128s present, exiting", path);
    exit(1);
  }
  if (pidFile.state() == KxaCore::CPidFileLock::State::kFailed) {
    // Without it the single-instance check cannot see this supervisor; it
    // still runs, and says so.
    wxLogError("Cannot lock %s: %s", path, wxString::FromUTF8(pidFile.why()));
  } else if (pidFile.recorded() != 0) {
    wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", path,
                 static_cast<int>(pidFile.recorded()));
  }
  return pidFile;
}

}  // namespace

int CAgentApp::RunSupervisor() {
  m_pidFile = "/var/run/" + GetAppName() + ".pid";
  KxaCore::CPidFileLock pidFile = LockPidFile(m_pidFile);
  const std::string workdir(m_dom->GetWxString("app.path.work").fn_str());
  int status = -1;
  if (BecomeSupervisor(pidFile, m_pidFile, workdir))
    status = SupervisorLoop(pidFile, [this] { RunWorkerSequence(); }).Run();
  // The one place the supervisor (or a start whose fork failed) removes the
  // pid file; a stop's SIGTERM handler has removed it already.
  pidFile.Remove();
  return status;
}
