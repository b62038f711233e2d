// Signals sent to a foreground kx_agent while its application runs: SIGINT
// ends it at once with status 0, SIGUSR1 and its kind change nothing, SIGTERM
// stays blocked on every thread of the agent.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/wait.h"

using AgentTest::AgentBin;
using AgentTest::Describe;

namespace {

// Lua: waits (busy, there is no sleep) until check() holds or 20 seconds
// passed; prints after, or TIMEOUT and returns 9.
std::string WaitingFunction(const std::string& name, const std::string& check,
                            const std::string& after) {
  return "function M." + name +
         "()\n"
         "  print('" +
         name +
         ":READY') io.stdout:flush()\n"
         "  local deadline = os.time() + 20\n"
         "  while not (" +
         check +
         ") do\n"
         "    if os.time() > deadline then print('TIMEOUT') return 9 end\n"
         "  end\n"
         "  print('" +
         after +
         "')\n"
         "  return 0\n"
         "end\n";
}

const char* const kLuaHelpers =
    "local M = {}\n"
    "local function exists(path) local f = io.open(path) if f then f:close() return true end "
    "return false end\n"
    // Whether SIGTERM (15: bit 14 of the mask) waits in the process's shared
    // pending set.
    "local function termPending()\n"
    "  local f = io.open('/proc/self/status') local s = f:read('*a') f:close()\n"
    "  local hex = s:match('ShdPnd:%s*(%x+)')\n"
    "  return math.floor(tonumber(hex:sub(-4, -4), 16) / 4) % 2 == 1\n"
    "end\n";

// A signal mask line ("SigBlk:", "ShdPnd:") of a /proc status file.
uint64_t MaskOf(const std::string& statusFile, const std::string& field) {
  std::istringstream in(KxaTesting::ReadFile(statusFile));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  return 0;
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// Ctrl-C once the application runs, in init or in main, for the agent and for
// another name: status 0 at once, nothing more of the application runs.
TEST(agent_Signals, SigintEndsTheRunWithStatusZero) {
  struct Case {
    const char* where;
    std::string functions;
    std::string out;
  };
  const Case cases[] = {
      {"init",
       WaitingFunction("init", "false", "INIT-DONE") +
           "function M.main() print('MAIN') return 0 end\n"
           "function M.shutdown() print('SHUTDOWN') return 0 end\n",
       "init:READY\n"},
      {"main",
       "function M.init() print('INIT') return 0 end\n" +
           WaitingFunction("main", "false", "MAIN-DONE") +
           "function M.shutdown() print('SHUTDOWN') return 0 end\n",
       "INIT\nmain:READY\n"},
  };
  for (const char* name : {"kx_agent", "probe"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " in " + c.where);
      AgentBin agent(name);
      agent.WriteModule(name, kLuaHelpers + c.functions + "return M\n");
      auto process = agent.Start({});
      // The whole line: print writes the line end separately, and a signal
      // between the two would leave the expected output short of it.
      ASSERT_TRUE(process->WaitForOutput(std::string(c.where) + ":READY\n"))
          << Describe(process->Wait());
      process->Signal(SIGINT);
      const auto run = process->Wait();
      ASSERT_TRUE(run.exited) << Describe(run);
      EXPECT_EQ(run.exitCode, 0) << Describe(run);
      EXPECT_EQ(run.out, c.out);
    }
  }
}

// SIGUSR1, SIGUSR2 and SIGALRM only interrupt a blocking call; SIGHUP and
// SIGPIPE are ignored: the run goes on to its normal end.
TEST(agent_Signals, SignalsWithoutVisibleEffect) {
  const int signals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGHUP, SIGPIPE};
  for (const char* name : {"kx_agent", "probe"}) {
    for (int sig : signals) {
      SCOPED_TRACE(std::string(name) + ": signal " + std::to_string(sig));
      AgentBin agent(name);
      const std::string go = agent.root() + "/go";
      agent.WriteModule(
          name, kLuaHelpers + std::string("function M.init() print('INIT') return 0 end\n") +
                    WaitingFunction("main", "exists([==[" + go + "]==])", "MAIN-DONE") +
                    "function M.shutdown() print('SHUTDOWN') return 0 end\nreturn M\n");
      auto process = agent.Start({});
      ASSERT_TRUE(process->WaitForOutput("main:READY\n")) << Describe(process->Wait());
      const std::string status = "/proc/" + std::to_string(process->pid()) + "/status";
      for (int i = 0; i < 3; ++i) {
        process->Signal(sig);
        // Taken by a thread (or discarded), not left pending.
        EXPECT_TRUE(KxaTesting::WaitUntil([&] { return !(MaskOf(status, "ShdPnd:") & Bit(sig)); },
                                          10000, 1));
      }
      ASSERT_TRUE(KxaTesting::WriteFile(go, ""));
      const auto run = process->Wait();
      ASSERT_TRUE(run.exited) << Describe(run);
      EXPECT_EQ(run.exitCode, 0) << Describe(run);
      EXPECT_EQ(run.out, "INIT\nmain:READY\nMAIN-DONE\nSHUTDOWN\n");
      EXPECT_EQ(run.err, "");
    }
  }
}

// SIGTERM sent to a foreground run stays pending: every thread of the agent
// blocks it, the application finishes normally and shutdown runs.
TEST(agent_Signals, SigtermStaysBlockedInTheForeground) {
  for (const char* name : {"kx_agent", "probe"}) {
    SCOPED_TRACE(name);
    AgentBin agent(name);
    agent.WriteModule(name, kLuaHelpers +
                                std::string("function M.init() print('INIT') return 0 end\n") +
                                WaitingFunction("main", "termPending()", "PENDING") +
                                "function M.shutdown() print('SHUTDOWN') return 0 end\nreturn M\n");
    auto process = agent.Start({});
    ASSERT_TRUE(process->WaitForOutput("main:READY\n")) << Describe(process->Wait());
    const std::string tasks = "/proc/" + std::to_string(process->pid()) + "/task";
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      ++threads;
      EXPECT_TRUE(MaskOf(task.path().string() + "/status", "SigBlk:") & Bit(SIGTERM))
          << "thread " << task.path().filename() << " does not block SIGTERM";
    }
    EXPECT_GE(threads, 2);  // the main thread and the script thread at least
    process->Signal(SIGTERM);
    const auto run = process->Wait();
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out, "INIT\nmain:READY\nPENDING\nSHUTDOWN\n");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
