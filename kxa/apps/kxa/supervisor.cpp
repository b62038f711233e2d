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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <wx/arrstr.h>
#include <wx/log.h>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/restart_policy.h"
#include "kxa/core/execute.h"
#include "kxa/core/own_folder.h"
#include "kxa/core/pid_file.h"

namespace {

// What pass_signal works with, prepared before it is installed: the
// supervisor's own pid (its forwarded signal comes back to it), the number of
// external SIGTERMs seen, and the pid file as a narrow path (empty: none).
volatile sig_atomic_t _my_pid = 0;
volatile sig_atomic_t once = 0;
char _the_pid_file[4096];

const char kDriverScript[] = "/opt/kx_agent/SunOS.init";

// The supervisor's SIGTERM handler. Async-signal-safe calls only.
void pass_signal(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_pid == _my_pid) return;  // our own, forwarded to the group
  if (once != 0) {
    kill(0, SIGTERM);
    _exit(0);
  }
  if (_the_pid_file[0] != '\0' && access(_the_pid_file, F_OK) == 0) unlink(_the_pid_file);
  kill(0, SIGTERM);
  once = once + 1;
  errno = savedErrno;
}

void SetSignalPidFile(const wxString& path) {
  const std::string narrow(path.fn_str());
  // A path that does not fit is left out rather than cut: the handler must
  // never remove some other file.
  if (narrow.size() >= sizeof _the_pid_file) {
    _the_pid_file[0] = '\0';
    return;
  }
  memcpy(_the_pid_file, narrow.c_str(), narrow.size() + 1);
}

// Puts pass_signal in place for SIGTERM, with what it works with prepared
// first. Called while SIGTERM is blocked, so the handler never sees its
// state half set.
void InstallPassSignal(const wxString& pidFile) {
  SetSignalPidFile(pidFile);
  _my_pid = getpid();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = pass_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTERM, &sa, nullptr);
}

// The worker has not ended yet (it may be about to): a SIGTERM forwarded to
// the group before this call reached it while it could still take it.
bool StillRunning(pid_t worker) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(worker), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// How long the starting process waits for the supervisor to record itself.
constexpr int kReadyWaitMs = 10000;

// Waits until the supervisor wrote to, or every writer closed, the pipe's
// read end fd; at most kReadyWaitMs.
void AwaitSupervisor(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, kReadyWaitMs) < 0 && errno == EINTR) {
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Sleeps for ms: a timed wait on a condition variable that nobody signals.
// Signals (pass_signal) and spurious wake-ups do not shorten it.
void Delay(int ms) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (never.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
}

// Standard input from /dev/null, standard output and error to it.
void StandardStreamsToNull() {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (in > STDERR_FILENO) close(in);
  if (out > STDERR_FILENO) close(out);
}

// Exit code 3 asks for the driver to be stopped, when its control script is
// there to do it.
void StopDriver() {
  struct stat st;
  if (stat(kDriverScript, &st) != 0 || !S_ISREG(st.st_mode) || access(kDriverScript, X_OK) != 0) return;
  wxArrayString args;
  args.Add("stopmod");
  wxString output, error;
  int exitCode = -1;
  if (KxaCore::Execute(kDriverScript, args, output, exitCode, error))
    wxLogMessage("Driver stopped using %s", kDriverScript);
  else
    wxLogError("Error stopping driver: %s", error);
}

// Writes the line for a worker's end (status: the raw wait status).
void ReportWorkerEnd(int status) {
  const int low = status & 0xFF;
  const int high = (status >> 8) & 0xFF;
  if (low == 0) {
    wxLogVerbose("Child process exited with status %d (exit %d)", status, high);
    return;
  }
  if (high != 0) {
    wxLogVerbose("Child process exited with status %d", status);
    return;
  }
  const int sig = status & 0x7F;
  const char* description = sigdescr_np(sig);
  const wxString name = description ? wxString(description) : wxString("Unknown Signal");
  if (sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV)
    wxLogError("Child process crashed with status %d (signal %d: %s)", status, sig, name);
  else
    wxLogVerbose("Child process exited with status %d (signal %d: %s)", status, sig, name);
}

}  // namespace

int CAgentApp::RunSupervisor() {
  m_pidFile = "/var/run/" + GetAppName() + ".pid";

  // Held from here on, through both forks, by the supervisor alone: two
  // starts at the same moment cannot both get it.
  KxaCore::CPidFileLock pidFile = KxaCore::CPidFileLock::Acquire(m_pidFile);
  if (pidFile.state() == KxaCore::CPidFileLock::State::kHeldElsewhere) {
    wxLogError("%.128s present, exiting", m_pidFile);
    exit(1);
  }
  if (pidFile.state() == KxaCore::CPidFileLock::State::kFailed) {
    // Without it the single-instance check cannot see this supervisor; it
    // still runs, and says so.
    wxLogError("Cannot lock %s: %s", m_pidFile, wxString::FromUTF8(pidFile.why()));
  } else if (pidFile.recorded() != 0) {
    wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", m_pidFile,
                 static_cast<int>(pidFile.recorded()));
  }

  // The supervisor writes a byte once its pid is recorded; the starting
  // process waits for that (or for the pipe's end) before it exits.
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;

  // Buffered output would otherwise be written once by every process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    wxLogSysError(err, "Unable to fork");
    pidFile.Remove();
    return -1;
  }
  if (pid > 0) {
    CloseFd(ready[1]);
    pidFile.Close();
    if (ready[0] >= 0) AwaitSupervisor(ready[0]);
    exit(0);
  }
  CloseFd(ready[0]);

  setsid();
  // Into the folder judged on its descriptor (as OnCmdLineParsed did), never
  // by a second look-up of its name.
  const std::string workdir(m_dom->GetWxString("app.path.work").fn_str());
  {
    const KxaCore::COwnFolder work = KxaCore::COwnFolder::Open(workdir);
    if (!work.trusted()) {
      wxLogError("chdir %s: %s", workdir, work.why());
    } else if (fchdir(work.fd()) != 0) {
      const int err = errno;
      wxLogSysError(err, "chdir %s", workdir);
    }
  }

  // The supervisor is born with SIGTERM blocked and keeps it so until
  // pass_signal is in place and the pid file written: a SIGTERM in its first
  // moments would otherwise end it by the default action, without the
  // documented stop, and, once the pid file (or its temporary file) is
  // there, leave that behind. Held back, it is taken by pass_signal below
  // and the loop ends the supervisor before any worker starts.
  sigset_t term, beforeSupervisor;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &beforeSupervisor);
  pid = fork();
  if (pid < 0) {
    const int err = errno;
    sigprocmask(SIG_SETMASK, &beforeSupervisor, nullptr);
    wxLogSysError(err, "Unable to do 2nd fork");
    pidFile.Remove();
    return -1;
  }
  if (pid > 0) {
    pidFile.Close();
    exit(0);
  }

  StandardStreamsToNull();
  InstallPassSignal(m_pidFile);
  if (pidFile.state() == KxaCore::CPidFileLock::State::kLocked && !pidFile.Record(getpid())) {
    const int err = errno;
    wxLogSysError(err, "Cannot write %s", m_pidFile);
  }
  if (ready[1] >= 0) {
    const char byte = 1;
    while (write(ready[1], &byte, 1) < 0 && errno == EINTR) {
    }
    CloseFd(ready[1]);
  }
  if (!sigismember(&beforeSupervisor, SIGTERM)) sigprocmask(SIG_UNBLOCK, &term, nullptr);

  RestartPolicy policy;
  // External SIGTERMs counted while the last worker was still there to be
  // told: one that comes later, while the ended worker waits to be reaped,
  // during the delay or the decision, reached no worker, and starting
  // another one would lose the stop request.
  int stopsSeenByWorker = 0;
  for (;;) {
    const int64_t now = time(nullptr);
    const RestartPolicy::Decision decision = policy.Decide(now);
    if (decision.refused) {
      wxLogError("Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
                 decision.n, static_cast<int>(RestartPolicy::kWindowSeconds));
      pidFile.Remove();
      return -1;
    }
    if (decision.n > 0) {
      wxLogVerbose("Delaying %dms before restart %d", decision.delayMs, decision.n);
      Delay(decision.delayMs);
    }
    policy.RecordStart(now);

    // SIGTERM stays blocked across the fork: the worker inherits
    // pass_signal, which would swallow the supervisor's forwarded SIGTERM
    // (its sender is _my_pid) until the worker sequence blocks it. Blocked,
    // it waits for the worker's sigwait instead.
    sigset_t beforeFork;
    sigprocmask(SIG_BLOCK, &term, &beforeFork);
    if (once > stopsSeenByWorker) {
      pidFile.Remove();
      return 0;
    }
    const int stopsBeforeWorker = once;
    fflush(nullptr);
    const pid_t worker = fork();
    if (worker < 0) {
      const int err = errno;
      wxLogSysError(err, "Unable to fork child");
      pidFile.Remove();
      return -1;
    }
    if (worker == 0) {
      pidFile.Close();  // the lock stays the supervisor's
      RunWorkerSequence();
    }

    // waitpid reports the worker's end; no SIGCHLD handler.
    sigset_t chld, previous;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &previous);
    if (!sigismember(&beforeFork, SIGTERM)) sigprocmask(SIG_UNBLOCK, &term, nullptr);

    // A stop counts as seen by the worker only when the worker was still
    // there after pass_signal had forwarded it: one that comes while the
    // ended worker waits to be reaped reached nobody. A SIGTERM held back
    // across the fork has just been taken; later ones interrupt the wait.
    if (once > stopsSeenByWorker && StillRunning(worker)) stopsSeenByWorker = once;
    int status = 0;
    for (;;) {
      const pid_t ended = waitpid(worker, &status, 0);
      if (ended == worker) break;
      if (ended == -1) {
        const int err = errno;
        if (err == EINTR) {
          wxLogWarning("Waiting for child process interrupted - Try again");
          if (once > stopsSeenByWorker && StillRunning(worker)) stopsSeenByWorker = once;
          continue;
        }
        wxLogSysError(err, "Error waiting for child process");
        pidFile.Remove();
        return -1;
      }
    }

    ReportWorkerEnd(status);
    const int exitByte = (status >> 8) & 0xFF;
    if ((status & 0xFF) != 0) {
      if ((status & 0xFF7F) == SIGTERM) {
        pidFile.Remove();
        return exitByte;
      }
      // Killed by another signal after a stop was asked for while it ran
      // (seen or not): restarting it would run a new worker, and the
      // supervisor, on without the pid file that the stop removed, and the
      // stop would be lost. The stop is done instead.
      if (once > stopsBeforeWorker) {
        pidFile.Remove();
        return 0;
      }
      continue;
    }
    if (exitByte == 3) {
      StopDriver();
      continue;
    }
    pidFile.Remove();
    return exitByte;
  }
}
