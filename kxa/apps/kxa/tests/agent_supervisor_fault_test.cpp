// kx_agent --background under signals from outside at moments drawn from a
// fixed-seed generator, as root.
//
// - SIGKILL: each worker is killed at a moment of its start-up (from right
//   after the fork to after its init), until the supervisor gives up at the
//   restart limit. Every kill must be followed by a restart, with the delays
//   the restart rules give, then the restart-limit error, status 255, no
//   process left in the daemon's process group and no pid file.
// - SIGTERM: many starts, each stopped by one SIGTERM at a moment of the whole
//   start (before the pid file exists, while a worker starts, while the
//   application runs, during the restart delay after a crashed worker), sent
//   to the supervisor (through the pid file, or the pid the test saw before
//   that file existed) or, in the second table, to the worker. Each must end
//   with status 0, leave no process of that start and no pid file (nor its
//   temporary file), and every worker that was not killed must have run
//   shutdown.
//
// The test follows a start through /proc as a child subreaper
// (supervisor_fixture.h): the program it started, the session leader its
// child becomes, the supervisor that one forks and the supervisor's children,
// the workers. Workers record what they do in the marker file "marks" in the
// bin directory: "<pid> init" when init begins, "<pid> ready" when it is done
// (init takes a while: it spins on the processor clock), "<pid> shutdown".
//
// Each table prints what it did, one line per try (the moment, where the
// start was when the signal went out, the supervisor's status), and a summary.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kxa/apps/kxa/restart_policy.h"
#include "supervisor_fixture.h"

using AgentTest::AgentBin;
using AgentTest::Describe;
using AgentTest::LogLine;
using SupervisorTest::Daemon;
using SupervisorTest::Dump;
using SupervisorTest::FindLine;
using SupervisorTest::ProcStat;
using SupervisorTest::ReadStat;
using SupervisorTest::Running;
using SupervisorTest::UniqueName;

namespace {

namespace fs = std::filesystem;

long long NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SleepUs(long long us) {
  if (us <= 0) return;
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A small file read with plain system calls: the test polls /proc many
// thousand times a try.
std::string ReadSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The children of pid, from the children list of each of its threads.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream in(ReadSmall(tasks + "/" + entry->d_name + "/children"));
    for (pid_t p; in >> p;) out.push_back(p);
  }
  closedir(dir);
  return out;
}

// A child made by fork, which signals its parent with SIGCHLD when it ends
// (field 38 of /proc/<pid>/stat). The helper process that a sanitizer's leak
// check clones at a process's exit signals nobody: it is no worker.
bool ForkedChild(pid_t pid) {
  const std::string text = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 38; ++number)
    if (!(in >> field)) return false;
  return field == std::to_string(SIGCHLD);
}

// Ended for good, waiting for its parent to reap it: the process is a zombie
// with no thread left (a main thread that has ended shows as a zombie while
// other threads of the process still run their end).
bool Reapable(pid_t pid) {
  ProcStat st;
  if (!ReadStat(pid, st) || st.state != 'Z') return false;
  int threads = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++threads;
  closedir(dir);
  return threads == 1;
}

// Every descendant of the test (orphans are handed to it, so this is all that
// is left of everything it started).
std::vector<ProcStat> Descendants() {
  std::vector<ProcStat> found;
  std::vector<pid_t> todo = ChildrenOf(getpid());
  std::set<pid_t> seen;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    ProcStat st;
    if (!seen.insert(p).second || !ReadStat(p, st)) continue;
    found.push_back(st);
    for (pid_t c : ChildrenOf(p)) todo.push_back(c);
  }
  return found;
}

// The processes of one start as the test sees them: the session leader the
// started program's child becomes, the supervisor it forks, and the
// supervisor's workers in the order they appeared.
class StartView {
 public:
  void Poll() {
    if (m_supervisor == 0) {
      // The supervisor: in a session of its own making (not the test's),
      // not its leader, and the leader's child (or the test's, once the
      // leader has ended). Its workers are its own children.
      const pid_t mySession = getsid(0);
      for (const ProcStat& st : Descendants()) {
        if (st.sid == mySession || st.sid == st.pid) continue;
        if ((st.ppid != st.sid && st.ppid != getpid()) || !ForkedChild(st.pid)) continue;
        m_supervisor = st.pid;
        m_leader = st.sid;
        break;
      }
    }
    if (m_supervisor == 0) return;
    for (pid_t c : ChildrenOf(m_supervisor))
      if (!m_known.count(c) && ForkedChild(c)) {
        m_known.insert(c);
        m_workers.push_back(c);
      }
  }

  pid_t leader() const { return m_leader; }
  pid_t supervisor() const { return m_supervisor; }
  const std::vector<pid_t>& workers() const { return m_workers; }

 private:
  pid_t m_leader = 0, m_supervisor = 0;
  std::vector<pid_t> m_workers;
  std::set<pid_t> m_known;
};

// The marker file: what each worker reached.
class Marks {
 public:
  explicit Marks(std::string path) : m_path(std::move(path)) {}
  void Read() {
    m_seen.clear();
    std::istringstream in(ReadSmall(m_path));
    pid_t pid = 0;
    for (std::string what; in >> pid >> what;) m_seen[pid].insert(what);
  }
  bool Has(pid_t pid, const std::string& what) const {
    const auto it = m_seen.find(pid);
    return it != m_seen.end() && it->second.count(what) != 0;
  }
  std::vector<pid_t> Started() const {
    std::vector<pid_t> pids;
    for (const auto& [pid, what] : m_seen)
      if (what.count("init")) pids.push_back(pid);
    return pids;
  }

 private:
  std::string m_path;
  std::map<pid_t, std::set<std::string>> m_seen;
};

// The application: init spins for initSeconds of processor time between its
// two marks, so that a worker's start-up takes a while; main returns 0 (the
// worker then waits for SIGTERM); shutdown marks and returns 0. With
// firstExitsWithThree the first worker's main instead waits until the test
// makes the file "release", then returns 3 (restart me).
std::string AppModule(double initSeconds, bool firstExitsWithThree = false) {
  std::ostringstream lua;
  lua << "local M = {}\n"
         "local bin = dom:Get('app.path.bin')\n"
         "local function mark(what)\n"
         "  local f = io.open('/proc/self/stat') local pid = f:read('*l'):match('^(%d+)') "
         "f:close()\n"
         "  f = io.open(bin .. '/marks', 'a') f:write(pid .. ' ' .. what .. '\\n') f:close()\n"
         "end\n"
         "function M.init()\n"
         "  mark('init')\n"
         "  local t = os.clock() while os.clock() - t < "
      << initSeconds
      << " do end\n"
         "  mark('ready') return 0\n"
         "end\n"
         "function M.shutdown() mark('shutdown') return 0 end\n";
  if (firstExitsWithThree)
    lua << "local function starts() local f = io.open(bin .. '/marks') local s = f:read('*a') "
           "f:close()\n"
           "  local _, n = s:gsub(' init\\n', '') return n end\n"
           "function M.main()\n"
           "  if starts() ~= 1 then return 0 end\n"
           "  local deadline = os.time() + 20\n"
           "  while os.time() < deadline do\n"
           "    local f = io.open(bin .. '/release') if f then f:close() break end\n"
           "  end\n"
           "  return 3\n"
           "end\n";
  lua << "return M\n";
  return lua.str();
}

// A uniform draw in [0, 1) from the generator's raw output, so that the
// sequence is the same with every standard library.
double Uniform(std::mt19937& gen) { return static_cast<double>(gen()) / 4294967296.0; }

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// What is left of a start once its supervisor ended: reaps the zombies of
// the start (the session leader and the started program are the test's
// children by then) and names every process still running.
std::vector<std::string> LeftRunning(KxaTesting::Process& started) {
  started.Wait();
  std::vector<std::string> left;
  for (const ProcStat& st : Descendants()) {
    if (st.state == 'Z') {
      if (st.ppid == getpid()) waitpid(st.pid, nullptr, WNOHANG);
      continue;
    }
    left.push_back(std::to_string(st.pid) + " (parent " + std::to_string(st.ppid) + ", state " +
                   st.state + ")");
  }
  return left;
}

// The pid file and the temporary files its writer makes beside it
// (".<name>.pid.XXXXXX").
std::vector<std::string> PidFilesLeft(const std::string& name) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/var/run", ec)) {
    const std::string file = e.path().filename().string();
    if (file == name + ".pid" || file.rfind("." + name + ".pid.", 0) == 0)
      left.push_back(e.path().string());
  }
  return left;
}

class agent_supervisor_fault : public SupervisorTest::SupervisorCase {};

// Every worker is killed with SIGKILL at a moment of its start-up drawn from
// a fixed-seed generator, from right after the supervisor forked it (as soon
// as the test sees it among the supervisor's children) to past the end of
// its init, one kill in each slice of that span. The restart rules decide
// what follows: a restart after each kill, with the delays 1, 2, 4 ... 64 s,
// until all starts the ring holds lie in the window; then the restart-limit
// error and status 255 (-1), the pid file gone and nothing left of the
// daemon's process group.
TEST_F(agent_supervisor_fault, SigkillDuringEachStartUpToTheRestartLimit) {
  // The starts and delays the rules allow for starts in quick succession
  // (each at the time the previous delay ended, as the supervisor does it).
  RestartPolicy policy;
  std::vector<int> delays;
  int refusedWith = 0;
  for (int64_t now = 1000000;;) {
    const RestartPolicy::Decision d = policy.Decide(now);
    if (d.refused) {
      refusedWith = d.n;
      break;
    }
    now += d.delayMs / 1000;
    delays.push_back(d.delayMs);
    policy.RecordStart(now);
  }
  ASSERT_EQ(delays.size(), static_cast<size_t>(RestartPolicy::kRingSize));
  long long delaysUs = 0;
  for (int ms : delays) delaysUs += ms * 1000LL;

  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, AppModule(0.3));
  // The span the kills are drawn from: a foreground run of the same
  // application to its end, which takes longer than a worker's start-up
  // (a worker is a fork: no program start, no command line, no shutdown),
  // stretched by kSpanFactor so that the last slices fall after init.
  constexpr double kSpanFactor = 1.3;
  const long long f0 = NowUs();
  const auto foreground = agent.Run({});
  const long long spanUs = NowUs() - f0;
  ASSERT_TRUE(foreground.exited && foreground.exitCode == 0) << Describe(foreground);
  unlink((agent.bin() + "/marks").c_str());

  Daemon daemon(name);
  const auto started = agent.Start({"-b", "-t", "Appl"});
  StartView view;
  Marks marks(agent.bin() + "/marks");
  // Each kill falls in its own slice of the span (slices in an order drawn
  // from the generator, the moment within a slice drawn too), so that the
  // kills cover the whole start-up. The slices halve towards the fork (the
  // last from 3/4 of the span to its end, then 1/2 to 3/4, 1/4 to 1/2, ...,
  // the first from 0 to 1/64), where the worker's own set-up takes only
  // milliseconds before init begins.
  std::vector<double> edges(delays.size() + 1);
  edges[delays.size()] = 1.0;
  edges[delays.size() - 1] = 0.75;
  for (size_t i = delays.size() - 2; i > 0; --i) edges[i] = edges[i + 1] / 2;
  edges[0] = 0;
  std::mt19937 gen(20261220);
  std::vector<size_t> slices(delays.size());
  for (size_t i = 0; i < slices.size(); ++i) slices[i] = i;
  for (size_t i = slices.size() - 1; i > 0; --i) std::swap(slices[i], slices[gen() % (i + 1)]);
  struct Kill {
    pid_t pid;
    long long delayUs;
    std::string phase;
  };
  std::vector<Kill> kills;
  const long long deadline = NowUs() + delaysUs + 120000000LL;
  // As many workers as the rules allow, each killed; after the last kill the
  // supervisor ends.
  for (size_t k = 0; k < delays.size(); ++k) {
    for (;;) {
      view.Poll();
      ASSERT_TRUE(view.supervisor() == 0 || Running(view.supervisor()))
          << "the supervisor ended after " << k << " kills\n"
          << Dump(agent.ReadLog(name));
      if (view.workers().size() > k) break;
      ASSERT_LT(NowUs(), deadline) << "no worker after " << k << " kills\n"
                                   << Dump(agent.ReadLog(name));
      SleepUs(100);
    }
    const pid_t worker = view.workers()[k];
    const long long seen = NowUs();
    const double from = edges[slices[k]], to = edges[slices[k] + 1];
    const long long delayUs = static_cast<long long>((from + Uniform(gen) * (to - from)) *
                                                     kSpanFactor * static_cast<double>(spanUs));
    while (NowUs() < seen + delayUs) SleepUs(std::min(200LL, seen + delayUs - NowUs()));
    marks.Read();
    const std::string phase = marks.Has(worker, "ready")  ? "after init"
                              : marks.Has(worker, "init") ? "in init"
                                                          : "before init";
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    kills.push_back({worker, delayUs, phase});
    std::cout << "[ kill " << kills.size() << " ] worker " << worker << " killed "
              << delayUs / 1000.0 << " ms after it appeared (" << phase << ")\n";
  }

  daemon.Adopt(view.supervisor());
  int status = 0;
  ASSERT_TRUE(daemon.WaitForEnd(status, 10000));
  std::cout << "[ kills ] " << kills.size() << " kills over a start-up span of " << spanUs / 1000.0
            << " ms; supervisor " << StatusText(status) << "\n";

  // A restart after every kill until the limit, and none after it: every
  // worker that reached init is one the test killed (and the log below has
  // exactly one end and one delay per kill).
  marks.Read();
  for (pid_t p : marks.Started())
    EXPECT_TRUE(std::any_of(kills.begin(), kills.end(), [p](const Kill& k) { return k.pid == p; }))
        << "worker " << p << " was never killed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << StatusText(status);

  const auto log = agent.ReadLog(name);
  const pid_t sv = view.supervisor();
  std::vector<std::string> delayLines, expectedDelayLines;
  int ends = 0;
  for (const LogLine& line : log) {
    if (line.pid != sv) continue;
    if (line.text.rfind("Delaying ", 0) == 0) delayLines.push_back(line.text);
    if (line.text == "Child process exited with status 9 (signal 9: Killed)") ++ends;
  }
  for (size_t k = 1; k < delays.size(); ++k)
    expectedDelayLines.push_back("Delaying " + std::to_string(delays[k]) + "ms before restart " +
                                 std::to_string(k));
  EXPECT_EQ(delayLines, expectedDelayLines) << Dump(log);
  EXPECT_EQ(ends, static_cast<int>(kills.size())) << Dump(log);
  EXPECT_NE(FindLine(log, sv, "Error",
                     "Too many restarts in too short of a time, exiting (" +
                         std::to_string(refusedWith) + " restarts in less than " +
                         std::to_string(RestartPolicy::kWindowSeconds) + " seconds)"),
            -1)
      << Dump(log);

  // Nothing left: no process of the daemon's group (the session leader's),
  // no process at all that the start made, no pid file.
  for (const std::string& p : LeftRunning(*started)) ADD_FAILURE() << "left running: " << p;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st;
    if (ReadStat(static_cast<pid_t>(std::stol(pid)), st) && st.pgrp == view.leader() &&
        st.state != 'Z')
      ADD_FAILURE() << "left in the daemon's process group: " << pid;
  }
  for (const std::string& f : PidFilesLeft(name)) ADD_FAILURE() << "left: " << f;
}

// --- SIGTERM at any moment ---

enum class Target { kSupervisor, kWorker };

enum class Moment {
  kCalibrate,                   // once the second worker has run the application a while
  kAt,                          // at a time drawn from the calibrated start
  kSupervisorAppears,           // as soon as the supervisor is among the processes
  kPidFileAppears,              // as soon as the pid file is there
  kWorker1Appears,              // as soon as the first worker is
  kWorker2Appears,              // as soon as the second worker is
  kWhileWorker1IsReaped,        // the first worker has died, the supervisor not yet seen it
  kWhileWorker1ExitsWithThree,  // the same, for a first worker that ended with 3
};

// When things happened in the calibration try, in microseconds from the
// start: the pid file, the first worker and the end of its init, its kill,
// the second worker and the end of its init.
struct Timeline {
  long long pidFile = -1, worker1 = -1, ready1 = -1, kill1 = -1, worker2 = -1, ready2 = -1;
};

// How long a worker runs the application before the test kills the first
// one (the second is never killed).
constexpr long long kRunUs = 100000;

struct Try {
  Moment moment;
  long long atUs = 0;  // kAt only
  std::string what;
};

struct TryOutcome {
  std::string phase;  // where the start was when the moment came
  std::string status;
  bool clean = false;
};

// Where the start is: the pid file, the workers seen, what the newest reached.
std::string PhaseOf(const StartView& view, const Marks& marks, bool pidFile, bool killed1) {
  const std::vector<pid_t>& w = view.workers();
  if (w.empty()) return pidFile ? "pid file written, no worker yet" : "before the pid file";
  if (w.size() == 1 && killed1) return "restart delay";
  const std::string k = std::to_string(w.size());
  if (marks.Has(w.back(), "ready")) return "worker " + k + " running the application";
  return "worker " + k + " starting";
}

// One start of the application, stopped by one SIGTERM at the try's moment.
// The test kills the first worker (SIGKILL) once it has run the application
// for kRunUs, unless the SIGTERM went out before; the supervisor then waits
// out a one-second delay and starts the second worker. Expects a clean end.
TryOutcome RunTry(Target target, const Try& t, Timeline* timeline) {
  TryOutcome outcome;
  const bool exit3 = t.moment == Moment::kWhileWorker1ExitsWithThree;
  // Exit code 3 runs the driver's control script, a fixed path: only where
  // there is none, and holding the lock of the cases that make one.
  SupervisorTest::FixedPathLock lock;
  if (exit3) {
    if (!lock.Acquire()) {
      ADD_FAILURE() << "another copy of the suites kept /var/run locked";
      return outcome;
    }
    if (fs::exists("/opt/kx_agent")) {
      outcome.phase = "left out: /opt/kx_agent exists";
      outcome.clean = true;
      return outcome;
    }
  }
  const std::string name = UniqueName();
  AgentBin agent(name);
  agent.WriteModule(name, AppModule(0.06, exit3));
  Daemon daemon(name);
  const std::string pidFile = daemon.PidFile();
  const auto started = agent.Start({"-b", "-t", "Appl"});
  const long long t0 = NowUs();
  StartView view;
  Marks marks(agent.bin() + "/marks");
  Timeline seen;
  bool armed = false, sent = false, killed1 = false;
  pid_t killedPid = 0;
  while (!sent) {
    const long long now = NowUs() - t0;
    if (now > 30000000) {
      ADD_FAILURE() << t.what << ": the moment never came\n" << Dump(agent.ReadLog(name));
      return outcome;
    }
    view.Poll();
    marks.Read();
    const std::vector<pid_t> w = view.workers();
    const bool havePidFile = access(pidFile.c_str(), F_OK) == 0;
    if (havePidFile && seen.pidFile < 0) seen.pidFile = now;
    if (w.size() >= 1 && seen.worker1 < 0) seen.worker1 = now;
    if (w.size() >= 1 && seen.ready1 < 0 && marks.Has(w[0], "ready")) seen.ready1 = now;
    if (w.size() >= 2 && seen.worker2 < 0) seen.worker2 = now;
    if (w.size() >= 2 && seen.ready2 < 0 && marks.Has(w[1], "ready")) seen.ready2 = now;

    if (!armed) {
      switch (t.moment) {
        case Moment::kCalibrate:
          armed = seen.ready2 >= 0 && now >= seen.ready2 + kRunUs;
          break;
        case Moment::kAt:
          armed = now >= t.atUs;
          break;
        case Moment::kSupervisorAppears:
          armed = view.supervisor() != 0;
          break;
        case Moment::kPidFileAppears:
          armed = havePidFile;
          break;
        case Moment::kWorker1Appears:
          armed = w.size() >= 1;
          break;
        case Moment::kWorker2Appears:
          armed = w.size() >= 2;
          break;
        case Moment::kWhileWorker1IsReaped:
        case Moment::kWhileWorker1ExitsWithThree:
          armed = seen.ready1 >= 0 && now >= seen.ready1 + kRunUs;
          break;
      }
      if (armed) outcome.phase = PhaseOf(view, marks, havePidFile, killed1);
    }

    if (armed && (t.moment == Moment::kWhileWorker1IsReaped || exit3)) {
      // The supervisor is stopped while its worker ends and the SIGTERM
      // comes, so that it sees both only once it goes on: the signal arrives
      // after the worker's end and before the supervisor has taken it.
      const pid_t sv = view.supervisor();
      ProcStat st;
      kill(sv, SIGSTOP);
      SupervisorTest::WaitUntil([&] { return ReadStat(sv, st) && st.state == 'T'; });
      if (exit3)
        KxaTesting::WriteFile(agent.bin() + "/release", "");
      else
        kill(w[0], SIGKILL);
      killed1 = true;
      killedPid = w[0];  // it runs no shutdown either way
      SupervisorTest::WaitUntil([&] { return Reapable(w[0]); });
      kill(sv, SIGTERM);
      kill(sv, SIGCONT);
      outcome.phase =
          exit3 ? "worker 1 ended with 3, not yet reaped" : "worker 1 dead, not yet reaped";
      sent = true;
      break;
    }
    if (armed) {
      // The target as it is now; when there is none yet (no supervisor seen,
      // no worker running), the next one, as soon as it appears.
      pid_t to = 0;
      if (target == Target::kSupervisor) {
        ProcStat st;
        const pid_t recorded = daemon.Recorded();
        to = recorded > 0 && ReadStat(recorded, st) ? recorded : view.supervisor();
      } else if (!w.empty() && w.back() != killedPid && Running(w.back())) {
        to = w.back();
      }
      if (to > 0) {
        kill(to, SIGTERM);
        sent = true;
        break;
      }
      continue;  // spin: the target appears any moment
    }

    if (!killed1 && seen.ready1 >= 0 && now >= seen.ready1 + kRunUs) {
      kill(w[0], SIGKILL);
      killed1 = true;
      killedPid = w[0];
      seen.kill1 = now;
    }
    // Right after a fork or the pid file's write things happen in
    // microseconds: the moments waiting for those spin.
    const bool spin = t.moment == Moment::kSupervisorAppears ||
                      t.moment == Moment::kPidFileAppears || t.moment == Moment::kWorker1Appears ||
                      t.moment == Moment::kWorker2Appears ||
                      (t.moment == Moment::kAt && now + 300 >= t.atUs);
    if (!spin) SleepUs(100);
  }
  if (timeline) *timeline = seen;

  SCOPED_TRACE(t.what + " (" + outcome.phase + ")");
  // The supervisor is the test's child by now, or will be once its parent
  // has ended.
  // Workers as they were when the signal went out.
  const std::vector<pid_t> workersAtSignal = view.workers();
  if (view.supervisor() == 0) view.Poll();
  const pid_t sv = view.supervisor();
  EXPECT_NE(sv, 0);
  daemon.Adopt(sv);
  int status = 0;
  const bool ended = daemon.WaitForEnd(status, 15000);
  outcome.status = ended ? StatusText(status) : "still running";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << outcome.status << "\n"
                                                                      << Dump(agent.ReadLog(name));
  const std::vector<std::string> left = LeftRunning(*started);
  for (const std::string& p : left)
    ADD_FAILURE() << "left running: " << p << "\n" << Dump(agent.ReadLog(name));
  const std::vector<std::string> files = PidFilesLeft(name);
  for (const std::string& f : files) ADD_FAILURE() << "left: " << f;
  // Every worker the test did not kill took the stop: it ran shutdown.
  marks.Read();
  bool stopped = true;
  for (pid_t p : marks.Started())
    if (p != killedPid && !marks.Has(p, "shutdown")) stopped = false;
  for (pid_t p : workersAtSignal)
    if (p != killedPid && !marks.Has(p, "shutdown")) stopped = false;
  EXPECT_TRUE(stopped) << "a worker did not run shutdown\n" << Dump(agent.ReadLog(name));
  outcome.clean = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && left.empty() &&
                  files.empty() && stopped;
  return outcome;
}

// Runs the table: a calibration try (which is also a try), the fixed
// moments, then `draws` moments drawn from the calibrated start: a phase
// first (each as likely, so that the short ones get their share), then a
// time within it. Prints every try and a summary of phases and statuses.
void RunTable(Target target, const std::vector<Try>& fixed, int draws, unsigned seed) {
  const char* table = target == Target::kSupervisor ? "to supervisor" : "to worker";
  Timeline tl;
  std::vector<std::pair<Try, TryOutcome>> done;
  const Try calibrate{Moment::kCalibrate, 0, "calibration: worker 2 running the application"};
  done.emplace_back(calibrate, RunTry(target, calibrate, &tl));
  ASSERT_TRUE(tl.pidFile >= 0 && tl.ready1 > tl.pidFile && tl.kill1 > tl.ready1 &&
              tl.worker2 > tl.kill1 && tl.ready2 > tl.worker2)
      << "calibration: " << tl.pidFile << " " << tl.ready1 << " " << tl.kill1 << " " << tl.worker2
      << " " << tl.ready2;
  for (const Try& t : fixed) done.emplace_back(t, RunTry(target, t, nullptr));

  const long long bounds[] = {0,          tl.pidFile, tl.ready1,         tl.kill1,
                              tl.worker2, tl.ready2,  tl.ready2 + kRunUs};
  std::mt19937 gen(seed);
  for (int i = 0; i < draws; ++i) {
    const unsigned phase = gen() % 6;
    const long long at =
        bounds[phase] + static_cast<long long>(
                            Uniform(gen) * static_cast<double>(bounds[phase + 1] - bounds[phase]));
    const Try t{Moment::kAt, at, "at " + std::to_string(at / 1000.0) + " ms"};
    done.emplace_back(t, RunTry(target, t, nullptr));
  }

  std::map<std::string, int> phases, statuses;
  int clean = 0;
  for (const auto& [t, o] : done) {
    std::cout << "[ SIGTERM " << table << " ] " << t.what << " -> " << o.phase << ": supervisor "
              << o.status << (o.clean ? "" : "  NOT CLEAN") << "\n";
    ++phases[o.phase];
    ++statuses[o.status];
    clean += o.clean ? 1 : 0;
  }
  std::cout << "[ SIGTERM " << table << " ] " << done.size() << " tries, " << clean
            << " clean; calibrated start: pid file " << tl.pidFile / 1000.0
            << " ms, worker 1 ready " << tl.ready1 / 1000.0 << " ms, killed " << tl.kill1 / 1000.0
            << " ms, worker 2 " << tl.worker2 / 1000.0 << " ms, ready " << tl.ready2 / 1000.0
            << " ms\n";
  for (const auto& [p, n] : phases)
    std::cout << "[ SIGTERM " << table << " ]   phase " << p << ": " << n << "\n";
  for (const auto& [s, n] : statuses)
    std::cout << "[ SIGTERM " << table << " ]   status " << s << ": " << n << "\n";
}

// SIGTERM to the supervisor (the pid in the pid file; before that file
// exists, the supervisor the test saw among the processes): the supervisor
// removes the pid file, the worker (if one runs) runs shutdown, and the
// supervisor ends with 0, whatever the moment.
TEST_F(agent_supervisor_fault, SigtermToTheSupervisorAtAnyMoment) {
  std::vector<Try> fixed;
  for (int i = 0; i < 3; ++i) {
    fixed.push_back({Moment::kSupervisorAppears, 0, "as soon as the supervisor appears"});
    fixed.push_back({Moment::kPidFileAppears, 0, "as soon as the pid file appears"});
  }
  for (int i = 0; i < 2; ++i) {
    fixed.push_back({Moment::kWorker1Appears, 0, "as soon as worker 1 appears"});
    fixed.push_back({Moment::kWhileWorker1IsReaped, 0, "while killed worker 1 awaits its reaping"});
    fixed.push_back({Moment::kWorker2Appears, 0, "as soon as worker 2 appears"});
  }
  fixed.push_back(
      {Moment::kWhileWorker1ExitsWithThree, 0, "while worker 1, ended with 3, awaits its reaping"});
  RunTable(Target::kSupervisor, fixed, 24, 1220);
}

// SIGTERM to the worker (the one running; when none runs, the next one as
// soon as it appears): it runs shutdown and ends with 0, and so does the
// supervisor, without a restart.
TEST_F(agent_supervisor_fault, SigtermToTheWorkerAtAnyMoment) {
  std::vector<Try> fixed;
  for (int i = 0; i < 3; ++i) {
    fixed.push_back({Moment::kWorker1Appears, 0, "as soon as worker 1 appears"});
    fixed.push_back({Moment::kWorker2Appears, 0, "as soon as worker 2 appears"});
  }
  RunTable(Target::kWorker, fixed, 24, 2012);
}

}  // namespace
