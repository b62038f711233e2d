// How a background worker ended, as waitpid reported it: exited with a code,
// or killed by a signal.
#pragma once

#include <optional>
#include <string>

struct WorkerEnd {
  enum class How { kExited, kKilled };

  // The end that the wait status describes; none for a status that is neither
  // an exit nor a kill (a stop or a continue, which a plain waitpid does not
  // report).
  static std::optional<WorkerEnd> FromWaitStatus(int status);

  How how = How::kExited;
  int code = 0;    // kExited: the exit code (0 to 255)
  int signal = 0;  // kKilled: the signal's number
  int status = 0;  // the raw wait status, as the log line shows it

  bool killed() const { return how == How::kKilled; }
  // Killed by SIGILL, SIGTRAP, SIGABRT or SIGSEGV.
  bool crashed() const;
  // The log line: "Child process exited with status 768 (exit 3)", "Child
  // process crashed with status 139 (signal 11: Segmentation fault)".
  std::string Describe() const;
};

// Writes Describe() to the log: an error for a crash, else verbose.
void ReportWorkerEnd(const WorkerEnd& end);
