// The background supervisor's states and the table of what each event does
// in each of them. Pure: the loop (supervisor_loop.cpp) does the work of a
// state, which ends in one event, and carries out the action the table gives.
//
//   delaying --start due--> starting --worker forked--> running
//       ^                                                     |
//       +-- exit code 3, or killed by a signal but SIGTERM ---+
//           while no stop was asked
//
// Every other event (the restart limit, a stop, any other end of the worker,
// a failed fork or wait) leads into stopping, where the supervisor removes
// its pid file and ends with the status the action names.
#pragma once

#include "kxa/apps/kxa/worker_end.h"

enum class SupervisorState {
  kDelaying,  // the restart rules decide the next start; its delay
  kStarting,  // forking the next worker
  kRunning,   // waiting for the worker's end
  kStopping,  // done
};

enum class SupervisorEvent {
  kLimitReached,        // delaying: the restart rules refuse another start
  kStartDue,            // delaying: the delay (none for the first start) is over
  kStopPending,         // starting: a stop came that no worker saw
  kWorkerForked,        // starting
  kFailed,              // starting, running: fork or wait failed
  kWorkerExited,        // running: exited with a code other than 3
  kDriverStopAsked,     // running: exited with code 3
  kWorkerTerminated,    // running: killed by SIGTERM
  kWorkerKilled,        // running: killed by another signal
  kWorkerKilledInStop,  // running: the same, after a stop was asked while it ran
};

enum class SupervisorAction {
  kNone,
  kStopDriver,       // the driver's control script stops it
  kEndWithZero,      // stopping: status 0
  kEndWithFailure,   // stopping: status -1
  kEndWithExitCode,  // stopping: the worker's exit code
};

struct SupervisorStep {
  SupervisorState next;
  SupervisorAction action;
};

// The table. An event the state does not take ends the supervisor as failed.
SupervisorStep NextStep(SupervisorState state, SupervisorEvent event);

// The running state's event for the worker's end; stopAsked: a SIGTERM came
// while the worker ran, whether the worker saw it or not. Killed by another
// signal after that, restarting it would run a new worker, and the
// supervisor, on without the pid file that the stop removed: the stop is done
// instead.
SupervisorEvent EventForEnd(const WorkerEnd& end, bool stopAsked);
