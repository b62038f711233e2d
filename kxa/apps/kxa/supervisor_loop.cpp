#include "kxa/apps/kxa/supervisor_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include <wx/arrstr.h>
#include <wx/log.h>

#include "kxa/apps/kxa/supervisor_signal.h"
#include "kxa/apps/kxa/worker_wait.h"
#include "kxa/core/execute.h"

namespace {

const char kDriverScript[] = "/opt/kx_agent/SunOS.init";

// Sleeps for ms: a timed wait on a condition variable that nobody signals.
// Signals (the SIGTERM handler) and spurious wake-ups do not shorten it.
void SleepMs(int ms) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (never.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
}

// Exit code 3 asks for the driver to be stopped, when its control script is
// there to do it.
void StopDriver() {
  struct stat st;
  if (stat(kDriverScript, &st) != 0 || !S_ISREG(st.st_mode) || access(kDriverScript, X_OK) != 0)
    return;
  wxArrayString args;
  args.Add("stopmod");
  wxString output, error;
  int exitCode = -1;
  if (KxaCore::Execute(kDriverScript, args, output, exitCode, error))
    wxLogMessage("Driver stopped using %s", kDriverScript);
  else
    wxLogError("Error stopping driver: %s", error);
}

void BlockSignal(int sig, sigset_t* before) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, before);
}

}  // namespace

SupervisorLoop::SupervisorLoop(KxaCore::CPidFileLock& pidFile, std::function<void()> runWorker)
    : m_pidFile(pidFile), m_runWorker(std::move(runWorker)) {
  sigemptyset(&m_beforeFork);
}

int SupervisorLoop::Run() {
  SupervisorState state = SupervisorState::kDelaying;
  SupervisorAction action = SupervisorAction::kNone;
  while (state != SupervisorState::kStopping) {
    const SupervisorStep step = NextStep(state, Work(state));
    if (step.action == SupervisorAction::kStopDriver) StopDriver();
    state = step.next;
    action = step.action;
  }
  switch (action) {
    case SupervisorAction::kEndWithZero:
      return 0;
    case SupervisorAction::kEndWithExitCode:
      return m_end.code;
    default:
      return -1;
  }
}

SupervisorEvent SupervisorLoop::Work(SupervisorState state) {
  switch (state) {
    case SupervisorState::kDelaying:
      return Delay();
    case SupervisorState::kStarting:
      return Start();
    case SupervisorState::kRunning:
      return Wait();
    case SupervisorState::kStopping:
      break;
  }
  return SupervisorEvent::kFailed;
}

SupervisorEvent SupervisorLoop::Delay() {
  const int64_t now = time(nullptr);
  const RestartPolicy::Decision decision = m_policy.Decide(now);
  if (decision.refused) {
    wxLogError(
        "Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
        decision.n, static_cast<int>(RestartPolicy::kWindowSeconds));
    return SupervisorEvent::kLimitReached;
  }
  if (decision.n > 0) {
    wxLogVerbose("Delaying %dms before restart %d", decision.delayMs, decision.n);
    SleepMs(decision.delayMs);
  }
  m_policy.RecordStart(now);
  return SupervisorEvent::kStartDue;
}

SupervisorEvent SupervisorLoop::Start() {
  // SIGTERM stays blocked across the fork: the worker inherits the
  // supervisor's handler, which would swallow the supervisor's forwarded
  // SIGTERM until the worker sequence blocks it. Blocked, it waits for the
  // worker's sigwait instead.
  BlockSignal(SIGTERM, &m_beforeFork);
  if (SupervisorSigterms() > m_stopsSeenByWorker) return SupervisorEvent::kStopPending;
  m_stopsBeforeWorker = SupervisorSigterms();
  fflush(nullptr);
  m_worker = fork();
  if (m_worker < 0) {
    const int err = errno;
    wxLogSysError(err, "Unable to fork child");
    return SupervisorEvent::kFailed;
  }
  if (m_worker == 0) {
    m_pidFile.Close();  // the lock stays the supervisor's
    m_runWorker();
    _exit(1);  // not reached: the worker ends the process
  }
  // waitpid reports the worker's end; no SIGCHLD handler.
  BlockSignal(SIGCHLD, nullptr);
  if (!sigismember(&m_beforeFork, SIGTERM)) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
  }
  return SupervisorEvent::kWorkerForked;
}

SupervisorEvent SupervisorLoop::Wait() {
  // A SIGTERM held back across the fork has just been taken; later ones
  // interrupt the wait.
  NoteStopsSeen();
  const std::optional<WorkerEnd> end = WaitForWorker(m_worker, [this] { NoteStopsSeen(); });
  if (!end) return SupervisorEvent::kFailed;
  m_end = *end;
  ReportWorkerEnd(m_end);
  return EventForEnd(m_end, SupervisorSigterms() > m_stopsBeforeWorker);
}

void SupervisorLoop::NoteStopsSeen() {
  // A stop counts as seen by the worker only when the worker was still there
  // after the handler had forwarded it: one that comes while the ended
  // worker waits to be reaped reached nobody.
  if (SupervisorSigterms() > m_stopsSeenByWorker && WorkerStillRunning(m_worker))
    m_stopsSeenByWorker = SupervisorSigterms();
}
