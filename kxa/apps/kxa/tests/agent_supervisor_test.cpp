// kx_agent --background, end to end, as root: the single-instance check, the
// daemon's pid file, workers restarted after exit code 3 and after a crash,
// the driver's control script, stopping with SIGTERM, and the disk log that
// the supervisor and its workers share.
//
// How the test sees the supervisor. The program the test starts forks, and
// its child forks the supervisor, each parent ending at once; the supervisor
// would be nobody's child the test could wait for. The test process makes
// itself a child subreaper (prctl PR_SET_CHILD_SUBREAPER), so orphans of its
// descendants are handed to it instead of to init: the supervisor, and any
// worker left behind, become the test's own children. The test finds the
// supervisor's pid in its pid file, waits for it with waitpid and reads its
// real exit status; and "nothing was forked" means no such orphan ever
// turned up. Workers report what they do in marker files in the bin
// directory (their standard streams are /dev/null).
//
// Every case runs under an application name of its own ("kxsv_<pid>_<n>"),
// so its pid file /var/run/<name>.pid clashes with nothing, and a guard kills
// whatever the case started (every process group of the test's children) and
// removes that pid file on every path. The two cases that need the agent's
// fixed paths (the driver's control script, the name kx_agent) hold a lock
// while they run, so that copies of the suite from other build directories
// take turns with them. Those helpers live in supervisor_fixture.h,
// which the fault suite (agent_supervisor_fault_test.cpp) shares.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kxa/core/release.h"
#include "supervisor_fixture.h"

using AgentTest::AgentBin;
using AgentTest::Describe;
using AgentTest::LogLine;

namespace {

namespace fs = std::filesystem;

using SupervisorTest::CatchesSigterm;
using SupervisorTest::Children;
using SupervisorTest::Daemon;
using SupervisorTest::Dump;
using SupervisorTest::FindLine;
using SupervisorTest::FixedPathLock;
using SupervisorTest::Running;
using SupervisorTest::UniqueName;
using SupervisorTest::WaitUntil;

// Seconds since boot: the clock of the start times in /proc/<pid>/stat.
double BootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ClockTick() { return 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// When the process was forked, in seconds since boot, cut to the clock tick
// (field 22 of /proc/<pid>/stat); -1 when it is gone.
double StartedAt(pid_t pid) {
  const std::string text = KxaTesting::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number)
    if (!(in >> field)) return -1;
  return std::stod(field) * ClockTick();
}

// The application module of a case. init records "<pid> <parent pid>" in
// the marker file "starts"; main and shutdown run the given Lua bodies. The
// bodies may use bin, exists(name), append(name, line), starts() (how many
// workers have run init) and waitFor(name) (busy wait, at most 20 s).
std::string Module(const std::string& mainBody, const std::string& shutdownBody = "return 0") {
  return "local M = {}\n"
         "local bin = dom:Get('app.path.bin')\n"
         "local function read(name) local f = io.open(bin .. '/' .. name) if not f then return nil "
         "end\n"
         "  local s = f:read('*a') f:close() return s end\n"
         "local function exists(name) return read(name) ~= nil end\n"
         "local function append(name, line) local f = io.open(bin .. '/' .. name, 'a') "
         "f:write(line .. '\\n')\n"
         "  f:close() end\n"
         "local function stat() local f = io.open('/proc/self/stat') local s = f:read('*l') "
         "f:close() return s end\n"
         "local function starts() local _, n = (read('starts') or ''):gsub('\\n', '') return n "
         "end\n"
         "local function waitFor(name) local deadline = os.time() + 20\n"
         "  while not exists(name) do if os.time() > deadline then return false end end return "
         "true end\n"
         "function M.init()\n"
         "  local pid, ppid = stat():match('^(%d+) %b() %S+ (%d+)')\n"
         "  append('starts', pid .. ' ' .. ppid) return 0\n"
         "end\n"
         "function M.main() " +
         mainBody +
         " end\n"
         "function M.shutdown() " +
         shutdownBody +
         " end\n"
         "return M\n";
}

struct WorkerStart {
  pid_t pid = 0, ppid = 0;
};

std::vector<WorkerStart> Starts(const AgentBin& agent) {
  std::vector<WorkerStart> starts;
  std::istringstream in(KxaTesting::ReadFile(agent.bin() + "/starts"));
  for (WorkerStart s; in >> s.pid >> s.ppid;) starts.push_back(s);
  return starts;
}

// The disk log is shared: every line parses, each comes from the started
// process, the supervisor or one of the workers (each with its own pid), and
// the supervisor and every worker wrote some.
void ExpectSharedLog(const std::vector<LogLine>& log, pid_t started, pid_t supervisor,
                     const std::vector<WorkerStart>& workers) {
  std::set<pid_t> known = {started, supervisor};
  for (const WorkerStart& w : workers) known.insert(w.pid);
  std::set<pid_t> seen;
  for (const LogLine& line : log) {
    EXPECT_NE(line.pid, 0) << "line does not parse: " << line.text;
    EXPECT_TRUE(known.count(line.pid))
        << "line of an unknown process: " << line.pid << " " << line.text;
    seen.insert(line.pid);
  }
  EXPECT_TRUE(seen.count(supervisor)) << Dump(log);
  for (const WorkerStart& w : workers)
    EXPECT_TRUE(seen.count(w.pid)) << "worker " << w.pid << "\n" << Dump(log);
  EXPECT_EQ(known.size(), 2 + workers.size()) << "pids are not distinct";
}

class agent_Supervisor : public SupervisorTest::SupervisorCase {};

// Whether another open file holds a lock on the file at path: a try of the
// test's own fails.
bool LockHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// The test's children that are alive: the zombie of a start's middle
// process, handed over as it ended, does not count.
std::vector<SupervisorTest::ProcStat> LiveChildren() {
  std::vector<SupervisorTest::ProcStat> live;
  for (const SupervisorTest::ProcStat& c : Children())
    if (c.state != 'Z') live.push_back(c);
  return live;
}

// A running supervisor refuses a second start: the error line, with the path
// cut at 128 characters, and status 1 at once. Nothing was forked: no orphan
// was handed to the test, no second worker ran init, the pid file is
// untouched and still locked.
TEST_F(agent_Supervisor, RunningSupervisorRefusesTheStart) {
  for (const size_t length : {size_t{0}, size_t{150}}) {
    std::string name = UniqueName();
    if (length > name.size()) name += std::string(length - name.size(), 'x');
    SCOPED_TRACE(name);
    AgentBin agent(name);
    agent.WriteModule(name, Module("return 0"));
    Daemon daemon(name);
    const auto first = agent.Run({"-b"});
    ASSERT_TRUE(first.exited && first.exitCode == 0) << Describe(first);
    ASSERT_TRUE(daemon.Find()) << "no supervisor; pid file: "
                               << KxaTesting::ReadFile(daemon.PidFile());
    ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
    const std::string recorded = KxaTesting::ReadFile(daemon.PidFile());
    EXPECT_TRUE(LockHeld(daemon.PidFile()));

    const auto run = agent.Run({"-b", "-t", "Appl"});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    const std::vector<SupervisorTest::ProcStat> children = LiveChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].pid, daemon.pid());
    EXPECT_EQ(Starts(agent).size(), 1u);
    EXPECT_EQ(KxaTesting::ReadFile(daemon.PidFile()), recorded);
    EXPECT_TRUE(LockHeld(daemon.PidFile()));
    const auto log = agent.ReadLog(name);
    EXPECT_NE(
        FindLine(log, run.pid, "Error", daemon.PidFile().substr(0, 128) + " present, exiting"), -1)
        << Dump(log);
  }
}

// The pid in a pid file nobody holds locked may have been handed to another
// process since (pids are reused): here a live `sleep`, a child of the test.
// The file is stale all the same: reported, and the start goes on.
TEST_F(agent_Supervisor, UnlockedPidFileNamingALiveProcessIsStale) {
  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, Module("return 0"));
  Daemon daemon(name);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(KxaTesting::WriteFile(daemon.PidFile(), std::to_string(other) + "\n"));

  const auto run = agent.Run({"-b", "-t", "Appl"});
  ASSERT_TRUE(run.exited) << Describe(run);
  EXPECT_EQ(run.exitCode, 0) << Describe(run);
  ASSERT_TRUE(daemon.Find()) << "no supervisor; pid file: "
                             << KxaTesting::ReadFile(daemon.PidFile());
  EXPECT_EQ(KxaTesting::ReadFile(daemon.PidFile()), std::to_string(daemon.pid()) + "\n");
  EXPECT_TRUE(LockHeld(daemon.PidFile()));
  ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
  EXPECT_TRUE(Running(other));
  const auto log = agent.ReadLog(name);
  EXPECT_NE(FindLine(log, run.pid, "Info",
                     daemon.PidFile() + " present (pid=" + std::to_string(other) +
                         "), but doesn't seem to be running."),
            -1)
      << Dump(log);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// Several starts at the same moment end with exactly one supervisor, however
// their checks and forks interleave: one start ends with 0, every other with
// 1; one supervisor runs (a child of the test), it holds the lock, the pid
// file names it and one worker runs. Several rounds, each of eight starts.
TEST_F(agent_Supervisor, RacingStartsEndWithOneSupervisor) {
  constexpr int kRounds = 4, kStarts = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = UniqueName();
    AgentBin agent(name);
    agent.WriteModule(name, Module("return 0"));
    Daemon daemon(name);
    std::vector<std::unique_ptr<KxaTesting::Process>> starts;
    for (int i = 0; i < kStarts; ++i) starts.push_back(agent.Start({"-b"}));
    int succeeded = 0, refused = 0;
    for (auto& start : starts) {
      const KxaTesting::ProcessResult r = start->Wait();
      if (r.exited && r.exitCode == 0) ++succeeded;
      if (r.exited && r.exitCode == 1) ++refused;
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(refused, kStarts - 1);
    ASSERT_TRUE(daemon.Find()) << "no supervisor; pid file: "
                               << KxaTesting::ReadFile(daemon.PidFile());
    ASSERT_TRUE(WaitUntil([&] { return !Starts(agent).empty(); }));
    // Every supervisor there was has been handed to the test by now (each
    // start ended after its own had recorded itself, or died); give a
    // second one the moment to start its worker too.
    SupervisorTest::SleepMs(300);
    const std::vector<SupervisorTest::ProcStat> children = LiveChildren();
    EXPECT_EQ(children.size(), 1u);
    for (const auto& c : children) EXPECT_EQ(c.pid, daemon.pid());
    EXPECT_EQ(Starts(agent).size(), 1u);
    EXPECT_TRUE(LockHeld(daemon.PidFile()));
  }
}

// A worker that outlives its supervisor (killed with SIGKILL, so it could not
// stop the worker) does not hold the pid file's lock: the next start goes on.
TEST_F(agent_Supervisor, WorkerLeftBehindDoesNotHoldTheLock) {
  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, Module("return 0"));
  Daemon daemon(name);
  const auto first = agent.Run({"-b"});
  ASSERT_TRUE(first.exited && first.exitCode == 0) << Describe(first);
  ASSERT_TRUE(daemon.Find());
  const pid_t supervisor = daemon.pid();
  ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
  const pid_t worker = Starts(agent)[0].pid;
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status));
  ASSERT_TRUE(Running(worker));
  EXPECT_FALSE(LockHeld(daemon.PidFile()));

  const auto second = agent.Run({"-b"});
  ASSERT_TRUE(second.exited) << Describe(second);
  EXPECT_EQ(second.exitCode, 0) << Describe(second);
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = KxaTesting::ReadFile(daemon.PidFile());
    return !text.empty() && std::atol(text.c_str()) != supervisor && LockHeld(daemon.PidFile());
  }));
}

// A pid file whose process is gone is reported and overwritten: the
// supervisor records itself, is the worker's parent, and when the worker ends
// with 0 (SIGTERM sent to the worker alone, so it runs shutdown) it removes
// the pid file and ends with 0.
TEST_F(agent_Supervisor, StalePidFileIsOverwritten) {
  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, Module("return 0", "append('events', 'shutdown') return 0"));
  Daemon daemon(name);
  // The pid of a child that has ended and been reaped: no such process.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  ASSERT_TRUE(KxaTesting::WriteFile(daemon.PidFile(), std::to_string(gone) + "\n"));

  const auto run = agent.Run({"-b", "-t", "Appl"});
  ASSERT_TRUE(run.exited) << Describe(run);
  EXPECT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(run.out, "");
  ASSERT_TRUE(daemon.Find()) << "no supervisor; pid file: "
                             << KxaTesting::ReadFile(daemon.PidFile());
  EXPECT_EQ(KxaTesting::ReadFile(daemon.PidFile()), std::to_string(daemon.pid()) + "\n");

  ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
  const WorkerStart worker = Starts(agent)[0];
  EXPECT_EQ(worker.ppid, daemon.pid());
  ASSERT_EQ(kill(worker.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(daemon.PidFile()));
  EXPECT_EQ(KxaTesting::ReadFile(agent.bin() + "/events"), "shutdown\n");

  const auto log = agent.ReadLog(name);
  EXPECT_NE(FindLine(log, run.pid, "Info",
                     daemon.PidFile() + " present (pid=" + std::to_string(gone) +
                         "), but doesn't seem to be running."),
            -1)
      << Dump(log);
  EXPECT_NE(FindLine(log, daemon.pid(), "Info", "Child process exited with status 0 (exit 0)"), -1)
      << Dump(log);
  EXPECT_EQ(FindLine(log, daemon.pid(), "Info", "Delaying 1000ms before restart 1"), -1)
      << Dump(log);
  ExpectSharedLog(log, run.pid, daemon.pid(), {worker});
}

// Any exit code other than 0 and 3 ends the supervisor with that code and
// without a restart, the pid file removed. Here main's status ends the
// worker at once, so no SIGTERM is needed.
TEST_F(agent_Supervisor, AnyOtherExitCodeEndsTheSupervisorWithIt) {
  for (const int code : {1, 7, 200}) {
    SCOPED_TRACE("exit " + std::to_string(code));
    const std::string name = UniqueName();
    AgentBin agent(name);
    agent.WriteModule(name, Module("return " + std::to_string(code)));
    Daemon daemon(name);
    const auto run = agent.Run({"-b", "-t", "Appl"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    // The supervisor may be gone before its pid file could be looked at:
    // the worker's record names it.
    ASSERT_TRUE(WaitUntil([&] { return !Starts(agent).empty(); }));
    daemon.Adopt(Starts(agent)[0].ppid);
    int status = 0;
    ASSERT_TRUE(daemon.WaitForEnd(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << "status " << status;
    EXPECT_FALSE(fs::exists(daemon.PidFile()));
    const std::vector<WorkerStart> workers = Starts(agent);
    ASSERT_EQ(workers.size(), 1u);

    const auto log = agent.ReadLog(name);
    const std::string ended = "Child process exited with status " + std::to_string(code << 8) +
                              " (exit " + std::to_string(code) + ")";
    EXPECT_NE(FindLine(log, daemon.pid(), "Info", ended), -1) << Dump(log);
    for (const LogLine& line : log)
      EXPECT_EQ(line.text.find("Delaying"), std::string::npos) << line.text;
    ExpectSharedLog(log, run.pid, daemon.pid(), workers);
  }
}

// Exit code 3 stops the driver through its control script, when that is an
// executable file, and starts a new worker after a delay of one second; the
// next worker's exit code 0 ends the supervisor with 0 and no pid file. The
// control script is a fixed system path: the case runs only where
// /opt/kx_agent does not exist, makes it for the case and removes it again.
// No other case lets a worker end with 3, so none runs the script meanwhile.
TEST_F(agent_Supervisor, ExitCodeThreeStopsTheDriverAndRestarts) {
  FixedPathLock lock;
  ASSERT_TRUE(lock.Acquire()) << "another copy of the suite kept /var/run locked";
  const fs::path opt = "/opt/kx_agent";
  const fs::path script = opt / "SunOS.init";
  if (fs::exists(opt))
    GTEST_SKIP() << opt << " exists: its control script is not the test's to run";
  const bool optExisted = fs::exists("/opt");
  struct Cleanup {
    fs::path dir;
    bool removeParent;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (removeParent) fs::remove(dir.parent_path(), ec);  // only when empty
    }
  } cleanup{opt, !optExisted};

  KxaTesting::TempDir scratch("kxsv_driver");
  const std::string record = scratch / "arguments";
  const std::string recorder = "#!/bin/sh\necho \"$@\" >> '" + record + "'\n";
  struct Case {
    const char* what;
    const char* script;  // nullptr: no control script
    int mode;
    std::string recorded;
    const char* level;  // nullptr: no driver line
    std::string line;
  };
  const Case cases[] = {
      {"no control script", nullptr, 0, "", nullptr, ""},
      {"script stops the driver", "exit 0\n", 0755, "stopmod\n", "Message",
       "Driver stopped using " + script.string()},
      {"script fails", "echo failing; exit 4\n", 0755, "stopmod\n", "Error",
       "Error stopping driver: exit status 4"},
      {"script not executable", "exit 0\n", 0644, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(opt, ec);
    unlink(record.c_str());
    if (c.script) {
      fs::create_directories(opt);
      ASSERT_TRUE(KxaTesting::WriteFile(script, recorder + c.script));
      ASSERT_EQ(chmod(script.c_str(), static_cast<mode_t>(c.mode)), 0);
    }

    const std::string name = UniqueName();
    AgentBin agent(name);
    agent.WriteModule(name, Module("if starts() == 1 then return 3 end return 0"));
    Daemon daemon(name);
    const auto run = agent.Run({"-b", "-t", "Appl"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ASSERT_TRUE(daemon.Find());
    ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 2; })) << Dump(agent.ReadLog(name));
    const std::vector<WorkerStart> workers = Starts(agent);
    EXPECT_TRUE(fs::exists(daemon.PidFile()));
    ASSERT_EQ(kill(workers[1].pid, SIGTERM), 0);  // the second worker's shutdown returns 0
    int status = 0;
    ASSERT_TRUE(daemon.WaitForEnd(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(fs::exists(daemon.PidFile()));
    EXPECT_EQ(KxaTesting::ReadFile(record), c.recorded);

    const auto log = agent.ReadLog(name);
    const pid_t sv = daemon.pid();
    const int exit3 = FindLine(log, sv, "Info", "Child process exited with status 768 (exit 3)");
    ASSERT_NE(exit3, -1) << Dump(log);
    int next = exit3;
    if (c.level) {
      next = FindLine(log, sv, c.level, c.line, exit3);
      EXPECT_NE(next, -1) << Dump(log);
    } else {
      for (const LogLine& line : log)
        EXPECT_EQ(line.text.find("river"), std::string::npos) << line.text;
    }
    const int delay =
        FindLine(log, sv, "Info", "Delaying 1000ms before restart 1", std::max(next, exit3));
    EXPECT_NE(delay, -1) << Dump(log);
    EXPECT_NE(FindLine(log, sv, "Info", "Child process exited with status 0 (exit 0)",
                       std::max(delay, 0)),
              -1)
        << Dump(log);
    for (const WorkerStart& w : workers) EXPECT_EQ(w.ppid, sv);
    ExpectSharedLog(log, run.pid, sv, workers);
  }
}

// A worker that dies by a signal other than SIGTERM is restarted after a
// second; SIGILL, SIGTRAP, SIGABRT and SIGSEGV are reported as crashes
// (errors), any other signal as an end (verbose). The status in the line is
// the raw wait status (a core-dump flag may be set), the description the
// system's.
TEST_F(agent_Supervisor, WorkerKilledBySignalIsRestarted) {
  struct Case {
    int sig;
    const char* level;
    const char* verb;
    const char* description;
  };
  const Case cases[] = {
      {SIGKILL, "Info", "exited", "Killed"},
      {SIGSEGV, "Error", "crashed", "Segmentation fault"},
      {SIGABRT, "Error", "crashed", "Aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string name = UniqueName();
    AgentBin agent(name);
    agent.WriteModule(name, Module("return 0"));
    Daemon daemon(name);
    const auto run = agent.Run({"-b", "-t", "Appl"});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ASSERT_TRUE(daemon.Find());
    ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
    const double killedAt = BootSeconds();
    ASSERT_EQ(kill(Starts(agent)[0].pid, c.sig), 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 2; })) << Dump(agent.ReadLog(name));
    const std::vector<WorkerStart> workers = Starts(agent);
    EXPECT_EQ(workers[1].ppid, daemon.pid());
    EXPECT_TRUE(Running(workers[1].pid));
    // The delay was waited out, not just logged: the next worker was forked
    // a second or more after the first one was killed. A lower bound that
    // the delay itself guarantees, however slow the machine.
    EXPECT_GE(StartedAt(workers[1].pid), killedAt + 1.0 - ClockTick() - 0.001);

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(daemon.WaitForEnd(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const auto log = agent.ReadLog(name);
    const std::string head = std::string("Child process ") + c.verb + " with status ";
    const std::string tail = " (signal " + std::to_string(c.sig) + ": " + c.description + ")";
    int found = -1;
    for (int i = 0; i < static_cast<int>(log.size()); ++i) {
      const std::string& t = log[i].text;
      if (log[i].pid != daemon.pid() || log[i].level != c.level || t.rfind(head, 0) != 0 ||
          t.size() < head.size() + tail.size() ||
          t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      const int raw = std::stoi(t.substr(head.size()));
      EXPECT_EQ(raw & 0x7F, c.sig) << t;
      found = i;
    }
    ASSERT_NE(found, -1) << Dump(log);
    EXPECT_NE(FindLine(log, daemon.pid(), "Info", "Delaying 1000ms before restart 1", found), -1)
        << Dump(log);
    ExpectSharedLog(log, run.pid, daemon.pid(), workers);
  }
}

// SIGTERM to the supervisor: it removes the pid file and forwards the signal
// to its process group; the worker leaves its wait, runs shutdown and ends
// with 0; the supervisor ends with 0. The interrupted wait for the worker is
// reported and resumed.
TEST_F(agent_Supervisor, SigtermStopsTheSupervisorAndItsWorker) {
  const std::string name = UniqueName();
  AgentBin agent(name);
  // shutdown sees that the pid file is already gone.
  agent.WriteModule(
      name,
      Module("return 0", "local f = io.open('/var/run/" + name +
                             ".pid') append('events', f and 'pid file present' or 'pid file gone')"
                             " if f then f:close() end return 0"));
  Daemon daemon(name);
  const auto run = agent.Run({"-b", "-t", "Appl"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ASSERT_TRUE(daemon.Find());
  ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
  const std::vector<WorkerStart> workers = Starts(agent);
  // Whether the supervisor is seen blocked in waitpid (the kernel's do_wait),
  // where the signal interrupts it; not every kernel shows that.
  const bool waiting =
      WaitUntil([&] {
        const std::string wchan =
            KxaTesting::ReadFile("/proc/" + std::to_string(daemon.pid()) + "/wchan");
        return wchan == "do_wait" || wchan.empty() || wchan == "0";
      }) &&
      KxaTesting::ReadFile("/proc/" + std::to_string(daemon.pid()) + "/wchan") == "do_wait";

  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(daemon.PidFile()));
  EXPECT_EQ(KxaTesting::ReadFile(agent.bin() + "/events"), "pid file gone\n");
  EXPECT_EQ(Starts(agent).size(), 1u);

  const auto log = agent.ReadLog(name);
  const pid_t sv = daemon.pid();
  const int caught = FindLine(log, workers[0].pid, "Warning", "sigwait(): caught signal 15");
  EXPECT_NE(caught, -1) << Dump(log);
  bool shutdownRan = false;
  for (int i = std::max(caught, 0); i < static_cast<int>(log.size()); ++i)
    shutdownRan = shutdownRan ||
                  (log[i].pid == workers[0].pid && log[i].level == "Trace" &&
                   log[i].text.find("Running app's Lua method 'shutdown'") != std::string::npos);
  EXPECT_TRUE(shutdownRan) << Dump(log);
  if (waiting) {
    EXPECT_NE(FindLine(log, sv, "Warning", "Waiting for child process interrupted - Try again"), -1)
        << Dump(log);
  }
  EXPECT_NE(
      FindLine(log, sv, "Info", "Child process exited with status 0 (exit 0)", std::max(caught, 0)),
      -1)
      << Dump(log);
  ExpectSharedLog(log, run.pid, sv, workers);
}

// SIGTERM during the delay before a restart reaches no worker (there is none
// to forward it to): the supervisor does not start another one but ends with
// 0, the pid file gone. The case kills two workers (SIGKILL, so that no
// exit code 3 runs the driver's control script another case may have put in
// place) and sends the signal as soon as the 2-second delay before the third
// start shows in the log.
TEST_F(agent_Supervisor, SigtermDuringTheDelayStopsTheSupervisor) {
  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, Module("return 0"));
  Daemon daemon(name);
  const auto run = agent.Run({"-b", "-t", "Appl"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ASSERT_TRUE(daemon.Find());
  for (size_t k = 1; k <= 2; ++k) {
    ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == k; })) << Dump(agent.ReadLog(name));
    ASSERT_EQ(kill(Starts(agent)[k - 1].pid, SIGKILL), 0);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return FindLine(agent.ReadLog(name), daemon.pid(), "Info",
                    "Delaying 2000ms before restart 2") != -1;
  })) << Dump(agent.ReadLog(name));
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(daemon.PidFile()));
  EXPECT_EQ(Starts(agent).size(), 2u)
      << "a worker was started after the stop request (or the signal came late)";
  const auto log = agent.ReadLog(name);
  EXPECT_EQ(FindLine(log, daemon.pid(), "Info", "Delaying 4000ms before restart 3"), -1)
      << Dump(log);
  ExpectSharedLog(log, run.pid, daemon.pid(), Starts(agent));
}

// A second SIGTERM ends the supervisor at once with 0, even while the worker
// is still in its shutdown: the supervisor does not wait for it any more.
TEST_F(agent_Supervisor, SecondSigtermEndsTheSupervisorAtOnce) {
  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, Module("return 0",
                                 "append('events', 'in shutdown') waitFor('release')"
                                 " append('events', 'shutdown done') return 0"));
  Daemon daemon(name);
  const auto run = agent.Run({"-b", "-t", "Appl"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ASSERT_TRUE(daemon.Find());
  ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
  const WorkerStart worker = Starts(agent)[0];

  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return KxaTesting::ReadFile(agent.bin() + "/events") == "in shutdown\n"; }));
  EXPECT_TRUE(Running(daemon.pid()));  // still waiting for the worker
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(Running(worker.pid));  // handed to the test, still in shutdown
  EXPECT_EQ(KxaTesting::ReadFile(agent.bin() + "/events"), "in shutdown\n");
  EXPECT_FALSE(fs::exists(daemon.PidFile()));

  const auto log = agent.ReadLog(name);
  for (const LogLine& line : log)
    EXPECT_EQ(line.text.rfind("Child process", 0), std::string::npos) << line.text;
  // The run-time line belongs to a supervisor whose OnRun returns; this one
  // ended inside the signal handler.
  for (const LogLine& line : log)
    EXPECT_EQ(line.text.find("exiting. Run time was"), std::string::npos);
}

// Under the agent's own name the supervisor, whose OnRun returns, writes the
// run-time line when it ends; its workers never do. Runs only where no
// kx_agent pid file exists.
TEST_F(agent_Supervisor, SupervisorWritesTheRunTimeLine) {
  FixedPathLock lock;
  ASSERT_TRUE(lock.Acquire()) << "another copy of the suite kept /var/run locked";
  // Looked at before the guard exists, whose end removes the pid file: one
  // that is already there belongs to some other kx_agent and stays.
  const std::string pidFile = "/var/run/kx_agent.pid";
  if (fs::exists(pidFile)) GTEST_SKIP() << pidFile << " exists: another kx_agent may run";
  Daemon daemon("kx_agent");
  AgentBin agent("kx_agent");
  agent.WriteModule("kx_agent", Module("return 0"));
  const auto run = agent.Run({"-b"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ASSERT_TRUE(daemon.Find());
  ASSERT_TRUE(WaitUntil([&] { return Starts(agent).size() == 1; }));
  const WorkerStart worker = Starts(agent)[0];
  ASSERT_EQ(kill(worker.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const auto log = agent.ReadLog("kx_agent");
  const std::string prefix =
      std::string("KXA ") + KXA_RELEASE_TEXT + " exiting. Run time was 0d 00:00:";
  int runTimeLines = 0;
  for (const LogLine& line : log) {
    if (line.text.rfind(prefix, 0) != 0) continue;
    ++runTimeLines;
    EXPECT_EQ(line.pid, daemon.pid()) << line.text;
    EXPECT_EQ(line.level, "Info");
    EXPECT_EQ(line.text.size(), prefix.size() + 6) << line.text;  // SS.mmm
  }
  EXPECT_EQ(runTimeLines, 1) << Dump(log);
  EXPECT_NE(FindLine(log, run.pid, "Info", std::string("KXA ") + KXA_RELEASE_TEXT + " starting."),
            -1)
      << Dump(log);
  ExpectSharedLog(log, run.pid, daemon.pid(), {worker});
}

}  // namespace
