// The supervisor's loop: one worker at a time, restarted under the rules of
// RestartPolicy, through the states of supervisor_states.h.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>

#include "kxa/apps/kxa/restart_policy.h"
#include "kxa/apps/kxa/supervisor_states.h"
#include "kxa/apps/kxa/worker_end.h"
#include "kxa/core/pid_file.h"

class SupervisorLoop {
 public:
  // pidFile: the supervisor's lock, which each worker closes at once.
  // runWorker: what a forked worker runs; it ends the process.
  SupervisorLoop(KxaCore::CPidFileLock& pidFile, std::function<void()> runWorker);

  // Runs workers until the supervisor stops; its status (0, -1 or the last
  // worker's exit code). Leaves the pid file to the caller.
  int Run();

 private:
  // The work of state, up to the event that ends it.
  SupervisorEvent Work(SupervisorState state);
  SupervisorEvent Delay();
  SupervisorEvent Start();
  SupervisorEvent Wait();
  // Counts the stops so far as seen by the worker when it is still there to
  // take the forwarded SIGTERM.
  void NoteStopsSeen();

  KxaCore::CPidFileLock& m_pidFile;
  std::function<void()> m_runWorker;
  RestartPolicy m_policy;
  // External SIGTERMs counted while the last worker was still there to be
  // told: one that comes later, while the ended worker waits to be reaped,
  // during the delay or the decision, reached no worker, and starting
  // another one would lose the stop request.
  int m_stopsSeenByWorker = 0;
  // External SIGTERMs counted before the current worker was forked.
  int m_stopsBeforeWorker = 0;
  pid_t m_worker = 0;
  // The signal mask before SIGTERM was blocked for the fork.
  sigset_t m_beforeFork;
  WorkerEnd m_end;
};
