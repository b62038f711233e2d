/*
 * Starts a child with pipes on its three standard streams and collects its output until it ends.
 * The constructor spawns it and writes the whole input; after that, output is read only when
 * WaitForOutput or Wait calls Pump, which appends to m_result. m_reaped records that the pid has
 * been waited for, after which it is no longer signalled, since the system may reuse it.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/wait.h"

extern char** environ;

namespace KxaTesting {
namespace {

// Removals come before additions, so a name in both unsetEnv and setEnv ends up set.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options)
    : m_timeoutMs(options.timeoutMs) {
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec keeps the spare pipe ends out of the child, while the dup2 copies on 0 to 2
  // survive. Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&fa, options.workingDirectory.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Signal mask and dispositions are reset because a child inherits blocked and ignored signals,
  // and this process ignores SIGPIPE itself.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's pid its group id, which is what lets kill(-m_pid) reach its
  // descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env = BuildEnvironment(options);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&m_pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held these write ends, reading the output would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    close(inPipe[1]);
    m_pid = -1;
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  m_outFd = outPipe[0];
  m_errFd = errPipe[0];
  // Small inputs only: written before anything is read back.
  const char* p = options.input.data();
  size_t left = options.input.size();
  // A child that exits without reading its input then makes write fail with EPIPE, which ends the
  // loop, instead of killing this process.
  signal(SIGPIPE, SIG_IGN);
  while (left > 0) {
    const ssize_t n = write(inPipe[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(inPipe[1]);
}

Process::~Process() {
  if (m_pid > 0 && !m_reaped) {
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (m_outFd >= 0) close(m_outFd);
  if (m_errFd >= 0) close(m_errFd);
}

void Process::Signal(int sig) {
  if (m_pid > 0 && !m_reaped) kill(m_pid, sig);
}

// One poll and at most one read per stream, so callers loop. poll skips a negative descriptor, and
// a stream at end of file is closed and set to -1.
void Process::Pump(int timeoutMs) {
  pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
  if (m_outFd < 0 && m_errFd < 0) return;
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  int* fdp[2] = {&m_outFd, &m_errFd};
  std::string* dst[2] = {&m_result.out, &m_result.err};
  for (int i = 0; i < 2; ++i) {
    if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(*fdp[i], buf, sizeof buf);
    if (n > 0) {
      dst[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fdp[i]);
      *fdp[i] = -1;
    }
  }
}

// Searches everything collected so far, so text that arrived earlier or in pieces is found.
bool Process::WaitForOutput(const std::string& text, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  while (m_result.out.find(text) == std::string::npos) {
    if (m_outFd < 0) return false;
    const long long left = end - NowMs();
    if (left <= 0) return false;
    Pump(static_cast<int>(left < 100 ? left : 100));
  }
  return true;
}

ProcessResult Process::Wait() {
  if (m_reaped) return m_result;
  const long long end = NowMs() + m_timeoutMs;
  int status = 0;
  for (;;) {
    // Reading between the checks keeps a talkative child from blocking on a full pipe and never
    // ending.
    Pump(20);
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) break;
    if (r < 0 && errno != EINTR) break;
    if (NowMs() > end) {
      m_result.timedOut = true;
      kill(-m_pid, SIGKILL);
      kill(m_pid, SIGKILL);
      while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  m_reaped = true;
  // Whatever is still in the pipes; descendants that keep them open are
  // given a moment, not forever.
  const long long drainEnd = NowMs() + 2000;
  while ((m_outFd >= 0 || m_errFd >= 0) && NowMs() < drainEnd) Pump(50);
  if (WIFEXITED(status)) {
    m_result.exited = true;
    m_result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    m_result.signaled = true;
    m_result.signal = WTERMSIG(status);
  }
  return m_result;
}

void AddSanitizerOptions(ProcessOptions& options) {
  options.setEnv["LSAN_OPTIONS"] = "suppressions=" KXA_LSAN_SUPPRESSIONS;
  // The caller's own options are kept in front: detect_leaks=0 becomes
  // detect_leaks=0:fast_unwind_on_malloc=0.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.setEnv["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "fast_unwind_on_malloc=0";
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  Process p(program, args, options);
  return p.Wait();
}

}  // namespace KxaTesting
