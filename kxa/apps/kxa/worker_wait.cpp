/*
 * Blocks until one worker is reaped, carrying on after signals, and can probe a worker without
 * reaping it.
 */
#include "kxa/apps/kxa/worker_wait.h"

#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include <wx/log.h>

std::optional<WorkerEnd> WaitForWorker(pid_t worker, const std::function<void()>& onInterrupted) {
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(worker, &status, 0);
    if (ended == worker) {
      const std::optional<WorkerEnd> end = WorkerEnd::FromWaitStatus(status);
      if (end) return end;
      continue;
    }
    if (ended != -1) continue;
    const int err = errno;
    if (err != EINTR) {
      wxLogSysError(err, "Error waiting for child process");
      return std::nullopt;
    }
    wxLogWarning("Waiting for child process interrupted - Try again");
    onInterrupted();
  }
}

bool WorkerStillRunning(pid_t worker) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  // WNOWAIT leaves an ended worker for WaitForWorker to reap. With WNOHANG the call also succeeds
  // when nothing has ended, and si_pid is then 0; a failed call gives false.
  return waitid(P_PID, static_cast<id_t>(worker), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}
