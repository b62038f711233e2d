// bench_supervisor: the cost of a restart by the background supervisor,
// against starting the program afresh.
//
//   bench_supervisor [--rounds N]     N rounds of each (default 10)
//
// Both sides run the same module under the same application name; its init
// writes the worker's pid and a line end to a FIFO the bench holds open, and
// the bench takes the time when it reads that line.
//   restart:  a supervisor (kx_agent -b) and its first worker are up; the
//             time runs from kill(worker, SIGKILL) to the next worker's line.
//             Every start is recorded in the supervisor's ring, so a crash
//             within 512 s of the last start is always delayed, here by the
//             first step, 1000 ms ("Delaying 1000ms before restart 1" in the
//             log). That nominal delay is subtracted; what the timed wait
//             oversleeps stays in the figure, against the supervisor.
//             What remains: the end reaching waitpid, the report, the
//             decision, fork, the worker sequence (script thread, Lua state,
//             require, init).
//   fork+exec: the time from fork to the line of a foreground run started
//             with fork and execv of the same program.
// Each round is a fresh supervisor, stopped with SIGTERM afterwards. Prints
// median and p90 of both and their ratio; the goal is restart within 1.5
// times fork+exec.
//
// The bench makes itself a child subreaper so that the detached supervisor
// and its workers become its children: it reaps them and, on any failure,
// kills what is left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUpRounds = 2;
constexpr double kDelayMs = 1000.0;  // the supervisor's delay before restart 1

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Kills every process group among the bench's children and reaps them.
void KillChildren() {
  for (int tries = 0; tries < 1000; ++tries) {
    bool any = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 ||
          ppid != getpid())
        continue;
      any = true;
      if (pgrp > 0 && pgrp != getpgrp()) kill(-pgrp, SIGKILL);
      kill(std::stoi(name), SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The scratch tree: bin/<name> (a link to the program), bin/<name>.lua, the
// FIFO; removed, and every child killed, however the bench ends.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/bench_supervisor.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail(std::string("mkdtemp: ") + strerror(errno));
    m_root = tmpl;
    m_name = "kxsvbench_" + std::to_string(getpid());
    m_bin = m_root / "bin";
    fs::create_directory(m_bin);
    fs::create_symlink(BENCH_SUPERVISOR_PROGRAM, m_bin / m_name);
    m_fifo = (m_bin / "fifo").string();
    if (mkfifo(m_fifo.c_str(), 0600) != 0) Fail(std::string("mkfifo: ") + strerror(errno));
    // Read and write: the bench is never left without a writer (no EOF), and
    // a worker's open for writing never blocks.
    m_fd = open(m_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) Fail(std::string("open fifo: ") + strerror(errno));
    std::ofstream(m_bin / (m_name + ".lua"))
        << "local M = {}\n"
           "function M.init()\n"
           "  local s = io.open('/proc/self/stat'):read('*l')\n"
           "  local f = io.open([["
        << m_fifo
        << "]], 'w') f:write(s:match('^(%d+)') .. '\\n') f:close()\n"
           "  return 0\n"
           "end\n"
           "function M.main() return 0 end\n"
           "function M.shutdown() return 0 end\n"
           "return M\n";
  }
  ~Scratch() {
    KillChildren();
    if (m_fd >= 0) close(m_fd);
    unlink(PidFile().c_str());
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string Exe() const { return (m_bin / m_name).string(); }
  std::string PidFile() const { return "/var/run/" + m_name + ".pid"; }

  // The next pid line from the FIFO (a worker's init).
  pid_t ReadLine() {
    for (;;) {
      const size_t end = m_pending.find('\n');
      if (end != std::string::npos) {
        const pid_t pid = static_cast<pid_t>(std::atoi(m_pending.substr(0, end).c_str()));
        m_pending.erase(0, end + 1);
        return pid;
      }
      pollfd p{m_fd, POLLIN, 0};
      const int r = poll(&p, 1, 30000);
      if (r == 0) Fail("no worker reached init within 30 s (see " + m_bin.string() + "/work)");
      if (r < 0 && errno != EINTR) Fail(std::string("poll: ") + strerror(errno));
      char buf[256];
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n > 0) m_pending.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  fs::path m_root, m_bin;
  std::string m_name, m_fifo, m_pending;
  int m_fd = -1;
};

pid_t Spawn(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Fail(std::string("waitpid: ") + strerror(errno));
  }
  return status;
}

void ExpectExit0(int status, const char* what) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(std::string(what) + " ended with status " + std::to_string(status));
}

// fork and exec of the program in the foreground, up to its init.
double ForkExecOnce(Scratch& s) {
  const auto start = Clock::now();
  const pid_t pid = Spawn(s.Exe(), {});
  s.ReadLine();
  const double ms = MsSince(start);
  ExpectExit0(WaitFor(pid), "foreground run");
  return ms;
}

// One supervisor: crash its first worker, time the way to the second's init.
double RestartOnce(Scratch& s) {
  ExpectExit0(WaitFor(Spawn(s.Exe(), {"-b"})), "kx_agent -b");
  const pid_t first = s.ReadLine();
  const auto start = Clock::now();
  if (kill(first, SIGKILL) != 0) Fail(std::string("kill worker: ") + strerror(errno));
  s.ReadLine();
  const double ms = MsSince(start) - kDelayMs;

  std::ifstream in(s.PidFile());
  pid_t supervisor = 0;
  if (!(in >> supervisor) || supervisor <= 0) Fail("no pid file " + s.PidFile());
  if (kill(supervisor, SIGTERM) != 0) Fail(std::string("kill supervisor: ") + strerror(errno));
  ExpectExit0(WaitFor(supervisor), "supervisor");
  KillChildren();  // reaps the supervisor's first fork and the crashed worker
  return ms;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[rank == 0 ? 0 : rank - 1];
}

void Bench(int rounds) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail(std::string("prctl: ") + strerror(errno));
  for (const char* name :
       {"LUA_INIT", "LUA_INIT_5_2", "LUA_PATH", "LUA_PATH_5_2", "LUA_CPATH", "LUA_CPATH_5_2"})
    unsetenv(name);
  Scratch scratch;
  std::vector<double> restart, forkExec;
  for (int r = 0; r < kWarmUpRounds + rounds; ++r) {
    const double a = ForkExecOnce(scratch);
    const double b = RestartOnce(scratch);
    if (r >= kWarmUpRounds) {
      forkExec.push_back(a);
      restart.push_back(b);
    }
  }
  printf("bench_supervisor: %d rounds\n", rounds);
  printf("  %-44s %12s %12s\n", "", "median", "p90");
  printf("  %-44s %9.2f ms %9.2f ms\n", "restart: crash to next init, less 1000 ms",
         Percentile(restart, 0.5), Percentile(restart, 0.9));
  printf("  %-44s %9.2f ms %9.2f ms\n", "fork+exec: fork to init", Percentile(forkExec, 0.5),
         Percentile(forkExec, 0.9));
  const double ratio = Percentile(restart, 0.5) / Percentile(forkExec, 0.5);
  printf("  restart/fork+exec: %.2f (goal <= 1.5: %s)\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && atoi(argv[i + 1]) >= 1) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--rounds N] (N >= 1)\n", argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) {
    printf("bench_supervisor: skipped, needs root (the supervisor writes /var/run/<name>.pid)\n");
    return 0;
  }
  try {
    Bench(rounds);
  } catch (const std::exception& e) {
    fprintf(stderr, "bench_supervisor: %s\n", e.what());
    return 1;
  }
  return 0;
}
