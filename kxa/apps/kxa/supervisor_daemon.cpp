#include "kxa/apps/kxa/supervisor_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <wx/log.h>

#include "kxa/apps/kxa/supervisor_signal.h"
#include "kxa/core/own_folder.h"

namespace {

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

// Into the folder judged on its descriptor (as OnCmdLineParsed did), never
// by a second look-up of its name.
void EnterWorkFolder(const std::string& workdir) {
  const KxaCore::COwnFolder work = KxaCore::COwnFolder::Open(workdir);
  if (!work.trusted()) {
    wxLogError("chdir %s: %s", workdir, work.why());
  } else if (fchdir(work.fd()) != 0) {
    const int err = errno;
    wxLogSysError(err, "chdir %s", workdir);
  }
}

// The supervisor's first steps: the handler, the pid, the byte that lets the
// starting process end.
void SetUpSupervisor(KxaCore::CPidFileLock& pidFile, const wxString& pidPath, int& ready) {
  StandardStreamsToNull();
  InstallSupervisorSigterm(pidPath);
  if (pidFile.state() == KxaCore::CPidFileLock::State::kLocked && !pidFile.Record(getpid())) {
    const int err = errno;
    wxLogSysError(err, "Cannot write %s", pidPath);
  }
  if (ready >= 0) {
    const char byte = 1;
    while (write(ready, &byte, 1) < 0 && errno == EINTR) {
    }
    CloseFd(ready);
  }
}

}  // namespace

bool BecomeSupervisor(KxaCore::CPidFileLock& pidFile, const wxString& pidPath,
                      const std::string& workdir) {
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
    return false;
  }
  if (pid > 0) {
    CloseFd(ready[1]);
    pidFile.Close();
    if (ready[0] >= 0) AwaitSupervisor(ready[0]);
    exit(0);
  }
  CloseFd(ready[0]);

  setsid();
  EnterWorkFolder(workdir);

  // The supervisor is born with SIGTERM blocked and keeps it so until its
  // handler is in place and the pid file written: a SIGTERM in its first
  // moments would otherwise end it by the default action, without the
  // documented stop, and, once the pid file (or its temporary file) is
  // there, leave that behind. Held back, it is taken by the handler below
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
    return false;
  }
  if (pid > 0) {
    pidFile.Close();
    exit(0);
  }

  SetUpSupervisor(pidFile, pidPath, ready[1]);
  if (!sigismember(&beforeSupervisor, SIGTERM)) sigprocmask(SIG_UNBLOCK, &term, nullptr);
  return true;
}
