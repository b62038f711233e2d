/*
 * Turns a raw wait status into an exit code or a signal number, on which the crash test, the log
 * text and the log level then depend.
 */
#include "kxa/apps/kxa/worker_end.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <wx/log.h>

std::optional<WorkerEnd> WorkerEnd::FromWaitStatus(int status) {
  WorkerEnd end;
  end.status = status;
  if (WIFEXITED(status)) {
    end.code = WEXITSTATUS(status);
    return end;
  }
  if (!WIFSIGNALED(status)) return std::nullopt;
  end.how = How::kKilled;
  // Status 139 is 128 + 11: the low seven bits give signal 11, the 128 bit marks a core dump.
  end.signal = WTERMSIG(status);
  return end;
}

bool WorkerEnd::crashed() const {
  return killed() &&
         (signal == SIGILL || signal == SIGTRAP || signal == SIGABRT || signal == SIGSEGV);
}

std::string WorkerEnd::Describe() const {
  const std::string head = std::string("Child process ") + (crashed() ? "crashed" : "exited") +
                           " with status " + std::to_string(status);
  if (!killed()) return head + " (exit " + std::to_string(code) + ")";
  // Null for a number without a description, such as a real-time signal; unlike strsignal's, the
  // text is not translated.
  const char* description = sigdescr_np(signal);
  return head + " (signal " + std::to_string(signal) + ": " +
         (description ? description : "Unknown Signal") + ")";
}

void ReportWorkerEnd(const WorkerEnd& end) {
  const wxString line = wxString::FromUTF8(end.Describe());
  if (end.crashed())
    wxLogError("%s", line);
  else
    wxLogVerbose("%s", line);
}
