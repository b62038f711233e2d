// Running a program as a child process, for black-box tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace KxaTesting {

struct ProcessResult {
  bool exited = false;    // ended through exit/_exit
  int exitCode = -1;      // when exited
  bool signaled = false;  // ended by a signal
  int signal = 0;         // when signaled
  bool timedOut = false;  // killed (SIGKILL to its process group) after the timeout
  std::string out, err;   // everything it wrote to standard output and error
};

struct ProcessOptions {
  std::string workingDirectory;               // empty: the caller's
  std::map<std::string, std::string> setEnv;  // added to (or replacing in) the caller's environment
  std::vector<std::string> unsetEnv;          // removed from it
  std::string input;                          // written to its standard input, then closed
  int timeoutMs = 60000;
};

// A started child in a process group of its own. Its standard output and
// error are collected while it runs. The destructor kills the group
// (SIGKILL) and reaps the child if the caller did not wait for it.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const ProcessOptions& options = ProcessOptions());
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return m_pid; }
  // Sends sig to the child (not its group).
  void Signal(int sig);
  // Waits until standard output holds text (or the child ended, or timeoutMs
  // passed); true when it does.
  bool WaitForOutput(const std::string& text, int timeoutMs = 30000);
  // Waits for the end (up to the options' timeout) and collects the rest.
  ProcessResult Wait();

 private:
  void Pump(int timeoutMs);  // reads what is ready, for up to timeoutMs
  pid_t m_pid = -1;
  int m_outFd = -1, m_errFd = -1;
  int m_timeoutMs;
  bool m_reaped = false;
  ProcessResult m_result;
};

// Adds to options what a sanitizer build needs for a child that is one of our
// programs: the shared leak suppressions (testing/lsan.supp) and the full
// stacks they match on. Harmless in a normal build.
void AddSanitizerOptions(ProcessOptions& options);

// Starts program with args (argv[0] is program) and waits for it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = ProcessOptions());

}  // namespace KxaTesting
