// LuaUnit scripts written as for the stock interpreter (unittest_scripts/,
// each ending with os.exit(lu.LuaUnit.run()) or a run of chosen suites), run
// both ways: `lua5.2 SCRIPT` and the built `kx_agent -u SCRIPT` with the
// sample application's real driver. The verdicts agree, except where stock
// Lua lets an os.exit cut a run short with status 0: -u counts that as a
// failure. Every run's status is checked, and whatever a run left in its
// process group (a command a test started) is killed after it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/attacker.h"

using AgentTest::AgentBin;
using AgentTest::Describe;

namespace {

const std::string kScripts = KXA_UNITTEST_SCRIPTS;
const char* const kSetpriv = "/usr/bin/setpriv";  // as testing/attacker.cpp runs it

const char* const kApplication =
    "return {\n"
    "  init = function() print('INIT') return 0 end,\n"
    "  main = function() print('MAIN') return 0 end,\n"
    "  shutdown = function() print('SHUTDOWN') return 0 end,\n"
    "}\n";

using Env = std::map<std::string, std::string>;

// Waits for the end, then kills the rest of the process group.
KxaTesting::ProcessResult Reaped(KxaTesting::Process& process) {
  const KxaTesting::ProcessResult r = process.Wait();
  kill(-process.pid(), SIGKILL);
  return r;
}

KxaTesting::ProcessOptions Options(const Env& env, int timeoutMs) {
  KxaTesting::ProcessOptions options;
  options.setEnv = env;
  options.unsetEnv = {
      "LUA_INIT",  "LUA_INIT_5_2",  "LUA_PATH",       "LUA_PATH_5_2",
      "LUA_CPATH", "LUA_CPATH_5_2", "LUAUNIT_OUTPUT", "KXA_UNITTEST_WATCHDOG_SECONDS"};
  for (const auto& [name, value] : env) {
    (void)value;
    options.unsetEnv.erase(std::remove(options.unsetEnv.begin(), options.unsetEnv.end(), name),
                           options.unsetEnv.end());
  }
  options.timeoutMs = timeoutMs;
  return options;
}

// `lua5.2 script` (as the attacker with asAttacker).
KxaTesting::ProcessResult RunStock(const std::string& script, const Env& env = {},
                                   int timeoutMs = 60000, bool asAttacker = false) {
  KxaTesting::Process process(asAttacker ? kSetpriv : LUA52_INTERPRETER,
                              asAttacker ? KxaTesting::AttackerCommand(LUA52_INTERPRETER, {script})
                                         : std::vector<std::string>{script},
                              Options(env, timeoutMs));
  return Reaped(process);
}

// A scratch agent with the application above and the sample driver.
struct Agent {
  Agent() {
    agent.WriteModule("kx_agent", kApplication);
    std::filesystem::create_directories(agent.bin() + "/tests");
    agent.WriteModule("tests/kxaunit", KxaTesting::ReadFile(KXA_SAMPLE_DRIVER));
  }
  // `kx_agent -u pattern` (extra options before it).
  KxaTesting::ProcessResult Run(const std::string& pattern, const Env& env = {},
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-u", pattern});
    auto process = agent.Start(args, Options(env, 60000));
    return Reaped(*process);
  }
  AgentBin agent;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The agent's run of the tests: never main; shutdown only after success.
void ExpectTestRun(const KxaTesting::ProcessResult& run) {
  EXPECT_EQ(run.out.rfind("INIT\n", 0), 0u) << run.out;
  EXPECT_FALSE(Contains(run.out, "MAIN")) << run.out;
  EXPECT_EQ(Contains(run.out, "SHUTDOWN"), run.exited && run.exitCode == 0) << run.out;
}

// Suites run by name, asserts exported to the globals, tests collected from
// _G, a setting and globals changed by one script, the os.exit routes in a
// test: the same status both ways.
TEST(agent_UnitTestStock, SameVerdictsAsStockLua) {
  struct Case {
    std::string script;
    Env env;
    int status;           // both ways
    std::string summary;  // in the agent's output
  };
  std::vector<Case> cases = {
      {"suites_by_name.lua", {}, 0, "kxaunit: 1 script(s), 3 test(s) run, 0 failed"},
      {"exported_asserts.lua", {}, 0, "kxaunit: 1 script(s), 3 test(s) run, 0 failed"},
      {"failure_count.lua", {}, 2, "kxaunit: 1 script(s), 3 test(s) run, 2 failed"},
      {"failure_count.lua", {{"LUAUNIT_OUTPUT", "tap"}}, 2, "1..3\n# Started on "},
      {"insulation/a_changes_settings.lua", {}, 0, "kxaunit: 1 script(s), 2 test(s) run, 0 failed"},
      {"insulation/b_expects_defaults.lua", {}, 0, "kxaunit: 1 script(s), 2 test(s) run, 0 failed"},
  };
  // LuaUnit's own guard catches these under stock Lua.
  for (const char* route : {"os.exit", "require", "_G", "package.loaded", "registry"})
    cases.push_back({"exit_routes.lua",
                     {{"KXA_FIXTURE_EXIT_ROUTE", route}, {"KXA_FIXTURE_EXIT_WHERE", "test"}},
                     1,
                     "os.exit() called by a test script"});
  Agent agent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + (c.env.count("KXA_FIXTURE_EXIT_ROUTE")
                                 ? " route " + c.env.at("KXA_FIXTURE_EXIT_ROUTE")
                             : c.env.empty() ? ""
                                             : " with LUAUNIT_OUTPUT"));
    const std::string path = kScripts + "/" + c.script;
    const KxaTesting::ProcessResult stock = RunStock(path, c.env);
    ASSERT_TRUE(stock.exited) << Describe(stock);
    EXPECT_EQ(stock.exitCode, c.status) << Describe(stock);
    const KxaTesting::ProcessResult run = agent.Run(path, c.env);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, stock.exitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, c.summary)) << run.out;
    ExpectTestRun(run);
  }
}

// One wildcard run of scripts where the first changes LuaUnit's argument
// order, globals, a library table and package.loaded: each keeps the
// verdict it has alone under stock Lua.
TEST(agent_UnitTestStock, WildcardRunInsulatesTheScripts) {
  int stockTotal = 0;
  for (const char* script : {"a_changes_settings.lua", "b_expects_defaults.lua"}) {
    const KxaTesting::ProcessResult stock = RunStock(kScripts + "/insulation/" + script);
    ASSERT_TRUE(stock.exited) << Describe(stock);
    stockTotal += stock.exitCode;
  }
  EXPECT_EQ(stockTotal, 0);
  Agent agent;
  const KxaTesting::ProcessResult run = agent.Run(kScripts + "/insulation/*.lua");
  ASSERT_TRUE(run.exited) << Describe(run);
  EXPECT_EQ(run.exitCode, stockTotal) << Describe(run);
  EXPECT_TRUE(Contains(run.out, "kxaunit: 2 script(s), 4 test(s) run, 0 failed")) << run.out;
  ExpectTestRun(run);
}

// Where stock Lua ends with 0 although no test ran or one failed (os.exit
// before the tests, a captured os.exit in a test, os.exit(0) after a failed
// run), -u reports a failure, naming os.exit when it cut the run short.
TEST(agent_UnitTestStock, OsExitNeverPassesAFailedOrMissingRun) {
  struct Case {
    std::string route, where;
    std::string message;  // in the agent's output
  };
  std::vector<Case> cases;
  const char* const routes[] = {"os.exit",        "require",  "_G",
                                "package.loaded", "registry", "captured"};
  for (const char* route : routes) {
    cases.push_back({route, "top", "kxaunit: FAILED: os.exit() called by a test script: "});
    cases.push_back({route, "after", "kxaunit: 1 script(s), 2 test(s) run, 1 failed"});
  }
  cases.push_back({"captured", "test", "kxaunit: FAILED: os.exit() called by a test script: "});
  Agent agent;
  const std::string path = kScripts + "/exit_routes.lua";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " at " + c.where);
    const Env env = {{"KXA_FIXTURE_EXIT_ROUTE", c.route}, {"KXA_FIXTURE_EXIT_WHERE", c.where}};
    const KxaTesting::ProcessResult stock = RunStock(path, env);
    ASSERT_TRUE(stock.exited) << Describe(stock);
    EXPECT_EQ(stock.exitCode, 0) << Describe(stock);  // the false success
    const KxaTesting::ProcessResult run = agent.Run(path, env);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_TRUE(Contains(run.out, c.message)) << run.out;
    ExpectTestRun(run);
  }
}

// A test blocked reading a command's output: stock Lua waits until the
// harness's limit kills it; the agent's watchdog (shortened through
// KXA_UNITTEST_WATCHDOG_SECONDS) interrupts the read and ends the run as a
// failure. The same for a test of the driver's own form blocked opening a
// FIFO.
TEST(agent_UnitTestStock, WatchdogEndsABlockedTest) {
  Agent agent;
  const std::string fifo = agent.agent.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Env env = {{"KXA_FIXTURE_FIFO", fifo}};
  const KxaTesting::ProcessResult stock = RunStock(kScripts + "/blocked_pipe.lua", env, 3000);
  EXPECT_TRUE(stock.timedOut) << Describe(stock);
  for (const char* script : {"blocked_pipe.lua", "blocked_fifo_without_run.lua"}) {
    SCOPED_TRACE(script);
    const std::string path = kScripts + "/" + script;
    Env shortened = env;
    shortened["KXA_UNITTEST_WATCHDOG_SECONDS"] = "2";
    const KxaTesting::ProcessResult run = agent.Run(path, shortened);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_TRUE(
        Contains(run.err, "kx_agent: the unit-test watchdog stopped the test run after 2 s\n"))
        << run.err;
    EXPECT_TRUE(Contains(run.out, "kxaunit: running " + path + "\n")) << run.out;
    ExpectTestRun(run);
  }
}

// -u naming no script (missing, a folder, an unreadable file): stock Lua
// fails with 1; so does the agent, after its message, without main.
TEST(agent_UnitTestStock, NoScriptIsAFailure) {
  Agent agent;
  const std::string unreadable = agent.agent.root() + "/unreadable_test.lua";
  ASSERT_TRUE(KxaTesting::WriteFile(unreadable, "os.exit(0)\n"));
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  // Root reads any file: then both run as the unprivileged user.
  const bool root = geteuid() == 0;
  struct Case {
    std::string path;
    bool unreadable;
  };
  const Case cases[] = {
      {agent.agent.root() + "/no_such_test.lua", false},
      {kScripts, false},
      {unreadable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const bool asAttacker = c.unreadable && root;
    if (asAttacker && !KxaTesting::AttackSkipReason().empty()) {
      ADD_FAILURE() << "cannot run as the unprivileged user: " << KxaTesting::AttackSkipReason();
      continue;
    }
    const std::string work = agent.agent.root() + "/attacker";
    if (asAttacker) KxaTesting::MakeAttackerDir(work);  // also makes the scratch root searchable
    const KxaTesting::ProcessResult stock = RunStock(c.path, {}, 60000, asAttacker);
    ASSERT_TRUE(stock.exited) << Describe(stock);
    EXPECT_EQ(stock.exitCode, 1) << Describe(stock);
    KxaTesting::ProcessResult run;
    if (asAttacker) {
      KxaTesting::ProcessOptions options = Options({}, 60000);
      KxaTesting::AddSanitizerOptions(options);
      KxaTesting::Process process(
          kSetpriv,
          KxaTesting::AttackerCommand(agent.agent.exe(), {"-w", work + "/work", "-u", c.path}),
          options);
      run = Reaped(process);
    } else {
      run = agent.Run(c.path);
    }
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_TRUE(Contains(run.err, c.path + ": not found\n")) << run.err;
    EXPECT_EQ(run.out, "INIT\n");
  }
}

}  // namespace
