// What the suites of kx_agent --background share: the test process as a child
// subreaper, a look at processes through /proc, unique application names, the
// guard that stops whatever a case started, and the lock for the agent's fixed
// paths.
//
// How a test sees the supervisor. The program the test starts forks, and its
// child forks the supervisor, each parent ending at once; the supervisor would
// be nobody's child the test could wait for. SupervisorCase makes the test
// process a child subreaper (prctl PR_SET_CHILD_SUBREAPER), so orphans of its
// descendants are handed to it instead of to init: the supervisor, and any
// worker left behind, become the test's own children, and the test can wait
// for them and read their real exit status.
//
// Every case runs under an application name of its own (UniqueName,
// "kxsv_<pid>_<n>"), so its pid file /var/run/<name>.pid clashes with nothing;
// a Daemon guard kills whatever the case started (every process group of the
// test's children) and removes that pid file on every path. Cases that need
// the agent's fixed paths hold a FixedPathLock while they run, so that copies
// of the suites from other build directories take turns with them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace SupervisorTest {

using KxaTesting::NowMs;
using KxaTesting::SleepMs;
using KxaTesting::WaitUntil;

struct ProcStat {
  pid_t pid = 0, ppid = 0, pgrp = 0, sid = 0;
  char state = '?';
};

// /proc/<pid>/stat: state, parent, process group and session (the name in
// brackets may hold spaces).
inline bool ReadStat(pid_t pid, ProcStat& out) {
  const std::string text = KxaTesting::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  out.pid = pid;
  return static_cast<bool>(in >> out.state >> out.ppid >> out.pgrp >> out.sid);
}

// The test's children, as /proc shows them.
inline std::vector<ProcStat> Children() {
  std::vector<ProcStat> found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st;
    if (ReadStat(static_cast<pid_t>(std::stol(name)), st) && st.ppid == getpid())
      found.push_back(st);
  }
  closedir(dir);
  return found;
}

// Alive, and not a zombie waiting to be reaped.
inline bool Running(pid_t pid) {
  ProcStat st;
  return ReadStat(pid, st) && st.state != 'Z';
}

// SIGTERM (bit 15) is among the signals the process catches: pass_signal is
// installed, so a SIGTERM now is forwarded, not fatal.
inline bool CatchesSigterm(pid_t pid) {
  std::istringstream in(KxaTesting::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

inline std::string UniqueName() {
  static int n = 0;
  return "kxsv_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// A case's daemon: finds the supervisor through the pid file, waits for its
// end, and on destruction kills everything the case left (the process group
// of every child of the test, workers handed over included) and removes the
// pid file.
class Daemon {
 public:
  explicit Daemon(const std::string& name) : m_pidFile("/var/run/" + name + ".pid") {}
  ~Daemon() {
    KillEverything();
    unlink(m_pidFile.c_str());
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& PidFile() const { return m_pidFile; }
  pid_t pid() const { return m_pid; }

  // The pid the pid file records, 0 when there is none.
  pid_t Recorded() const {
    const std::string text = KxaTesting::ReadFile(m_pidFile);
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }

  // Waits until the pid file names one of the test's children (the
  // supervisor, handed over once its parents ended) that has pass_signal in
  // place. False when that does not happen.
  bool Find() {
    return WaitUntil([this] {
      const pid_t p = Recorded();
      ProcStat st;
      if (p <= 0 || !ReadStat(p, st) || st.ppid != getpid() || !CatchesSigterm(p)) return false;
      m_pid = p;
      return true;
    });
  }

  // Takes the supervisor a worker names as its parent, for one that may end
  // before Find could see its pid file.
  void Adopt(pid_t supervisor) { m_pid = supervisor; }

  // Waits for the supervisor's end; false when it did not end.
  bool WaitForEnd(int& status, int timeoutMs = 30000) {
    if (m_pid <= 0) return false;
    const bool ended = WaitUntil(
        [&] {
          const pid_t r = waitpid(m_pid, &status, WNOHANG);
          return r == m_pid;
        },
        timeoutMs);
    if (ended) m_reaped = true;
    return ended;
  }

 private:
  void KillEverything() {
    if (m_pid > 0 && !m_reaped) kill(m_pid, SIGKILL);
    const long long end = NowMs() + 10000;
    for (;;) {
      const std::vector<ProcStat> children = Children();
      if (children.empty() || NowMs() > end) break;
      for (const ProcStat& c : children) {
        if (c.pgrp > 0 && c.pgrp != getpgrp()) kill(-c.pgrp, SIGKILL);
        kill(c.pid, SIGKILL);
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      SleepMs(5);
    }
  }

  std::string m_pidFile;
  pid_t m_pid = -1;
  bool m_reaped = false;
};

// Held by the cases that use the agent's fixed system paths (/opt/kx_agent,
// the pid file of the name kx_agent), so that copies of the suites running
// at the same time (from other build directories) take turns instead of
// running or removing each other's files. An advisory lock on /var/run
// itself: nothing to create and nothing left behind; close-on-exec, so the
// programs a case starts never hold it.
class FixedPathLock {
 public:
  FixedPathLock() : m_fd(open("/var/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FixedPathLock() {
    if (m_fd >= 0) close(m_fd);
  }
  FixedPathLock(const FixedPathLock&) = delete;
  FixedPathLock& operator=(const FixedPathLock&) = delete;

  bool Acquire() {
    return m_fd >= 0 && WaitUntil([this] { return flock(m_fd, LOCK_EX | LOCK_NB) == 0; });
  }

 private:
  int m_fd;
};

// Index of the first log line from pid at level with exactly text, at or
// after from; -1 when there is none.
inline int FindLine(const std::vector<AgentTest::LogLine>& log, pid_t pid, const std::string& level,
                    const std::string& text, int from = 0) {
  for (int i = from; i < static_cast<int>(log.size()); ++i)
    if (log[i].pid == pid && log[i].level == level && log[i].text == text) return i;
  return -1;
}

inline std::string Dump(const std::vector<AgentTest::LogLine>& log) {
  std::string text;
  for (const AgentTest::LogLine& l : log)
    text += std::to_string(l.pid) + " " + l.level + " " + l.text + "\n";
  return text;
}

// Base of the suites' fixtures: root only (the pid file lives in /var/run),
// the test process a child subreaper, and no core files from crashed workers.
class SupervisorCase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: a background kx_agent writes its pid file in /var/run";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A crashed worker must not leave a core file behind.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
};

}  // namespace SupervisorTest
