#include "kxa/core/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace KxaCore {

namespace {

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&m_a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&m_a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &m_a; }

 private:
  posix_spawn_file_actions_t m_a;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&m_a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&m_a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &m_a; }

 private:
  posix_spawnattr_t m_a;
};

wxString Decode(const std::string& bytes) {
  if (bytes.empty()) return wxString();
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  // Not UTF-8: keep every byte rather than lose the output.
  if (text.empty()) text = wxString::From8BitData(bytes.data(), bytes.size());
  return text;
}

// Reads what is there; false at end of file or on a read error.
bool Drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

bool WaitFor(pid_t pid, int& status, int options) {
  for (;;) {
    pid_t r = waitpid(pid, &status, options);
    if (r == pid) return true;
    if (r == 0) return false;  // WNOHANG: still running
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool Execute(const wxString& command, const wxArrayString& arguments, wxString& output,
             int& exitCode, wxString& error) {
  output.clear();
  error.clear();
  exitCode = -1;

  const std::string cmd(command.utf8_str());
  std::vector<std::string> args{cmd};
  for (const wxString& a : arguments) args.emplace_back(a.utf8_str());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  auto cannotStart = [&](int err) {
    error = wxString::Format("could not start %s: %s", command, wxString(strerror(err)));
    return false;
  };
  if (cmd.empty()) return cannotStart(ENOENT);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return cannotStart(errno);
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  // The child gets /dev/null as input and one pipe for both output streams,
  // so the captured text keeps the order in which it was written.
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);

  // The caller's blocked and ignored signals (the agent blocks SIGTERM and
  // SIGCHLD and ignores SIGPIPE) would otherwise survive exec and leave the
  // program deaf to them.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool searchPath = cmd.find('/') == std::string::npos;
  int rc = searchPath
               ? posix_spawnp(&pid, cmd.c_str(), actions.get(), attr.get(), argv.data(), environ)
               : posix_spawn(&pid, cmd.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return cannotStart(rc);
  writeEnd.reset();

  // Read until the program has closed its end. A program that leaves a
  // background child holding the pipe would keep it open for ever, so the
  // wait also ends once the program itself has exited and the pipe is empty.
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  std::string bytes;
  int status = 0;
  bool reaped = false;
  for (;;) {
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && !Drain(readEnd.get(), bytes)) break;
    if (WaitFor(pid, status, WNOHANG)) {
      reaped = true;
      Drain(readEnd.get(), bytes);
      break;
    }
  }
  readEnd.reset();
  const bool waited = reaped || WaitFor(pid, status, 0);
  const int waitErr = errno;
  output = Decode(bytes);
  if (!waited) {
    error = wxString::Format("could not wait for %s: %s", command, wxString(strerror(waitErr)));
    return false;
  }

  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    if (exitCode == 0) return true;
    error = wxString::Format("exit status %d", exitCode);
    return false;
  }
  if (WIFSIGNALED(status)) {
    error = wxString::Format("killed by signal %d", WTERMSIG(status));
    return false;
  }
  error = wxString::Format("ended with wait status %d", status);
  return false;
}

}  // namespace KxaCore
