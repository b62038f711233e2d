// Waiting for a background worker (waitpid; no SIGCHLD handler).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "kxa/apps/kxa/worker_end.h"

// Waits until worker has ended and reaps it. A signal that interrupts the
// wait is logged and onInterrupted called before the wait goes on. None when
// the wait failed otherwise (logged).
std::optional<WorkerEnd> WaitForWorker(pid_t worker, const std::function<void()>& onInterrupted);

// The worker has not ended yet (it may be about to): a SIGTERM forwarded to
// the group before this call reached it while it could still take it. Does
// not reap it.
bool WorkerStillRunning(pid_t worker);
