#include "kxa/apps/kxa/supervisor_signal.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// What the handler works with, prepared before it is installed.
volatile sig_atomic_t s_sigtermCount = 0;   // external SIGTERMs taken
volatile sig_atomic_t s_supervisorPid = 0;  // its forwarded SIGTERM comes back to it
char s_pidFilePath[4096];                   // narrow; empty: none

// Async-signal-safe calls only.
void OnSigterm(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_pid == s_supervisorPid)
    return;  // our own, forwarded to the group
  if (s_sigtermCount != 0) {
    kill(0, SIGTERM);
    _exit(0);
  }
  if (s_pidFilePath[0] != '\0' && access(s_pidFilePath, F_OK) == 0) unlink(s_pidFilePath);
  kill(0, SIGTERM);
  s_sigtermCount = s_sigtermCount + 1;
  errno = savedErrno;
}

void SetPidFilePath(const wxString& path) {
  const std::string narrow(path.fn_str());
  // A path that does not fit is left out rather than cut: the handler must
  // never remove some other file.
  if (narrow.size() >= sizeof s_pidFilePath) {
    s_pidFilePath[0] = '\0';
    return;
  }
  memcpy(s_pidFilePath, narrow.c_str(), narrow.size() + 1);
}

}  // namespace

void InstallSupervisorSigterm(const wxString& pidFile) {
  SetPidFilePath(pidFile);
  s_supervisorPid = getpid();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSigterm;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTERM, &sa, nullptr);
}

int SupervisorSigterms() { return s_sigtermCount; }
