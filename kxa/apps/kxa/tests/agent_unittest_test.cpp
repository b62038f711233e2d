// --unittest through the built kx_agent: the script value goes to the Lua
// module "tests.kxaunit" in place of main, and what the driver returns is the
// run's status. The driver is a module file <bin>/tests/kxaunit.lua: a small
// one written by each case, or the sample application's real LuaUnit driver.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;
using AgentTest::WithoutLineEnds;

namespace {

// An application whose functions print their names; shutdown also shows
// whether the global kxaunit is the driver.
const char* const kApplication =
    "return {\n"
    "  init = function() print('INIT') return 0 end,\n"
    "  main = function() print('MAIN') return 0 end,\n"
    "  shutdown = function()\n"
    "    print('SHUTDOWN ' .. tostring(kxaunit ~= nil and kxaunit == require('tests.kxaunit')))\n"
    "    return 0\n"
    "  end,\n"
    "}\n";

// A scratch agent with the application above and, unless driverLua is empty,
// <bin>/tests/kxaunit.lua.
struct UnitTestAgent {
  explicit UnitTestAgent(const std::string& driverLua) {
    agent.WriteModule("kx_agent", kApplication);
    std::filesystem::create_directories(agent.bin() + "/tests");
    if (!driverLua.empty()) agent.WriteModule("tests/kxaunit", driverLua);
  }
  AgentBin agent;
};

bool HasTrace(const std::vector<AgentTest::LogLine>& log, const std::string& text) {
  for (const auto& line : log)
    if (line.level == "Trace" && line.text.find(text) != std::string::npos) return true;
  return false;
}

// What the driver returns decides the status; a non-zero one skips the
// application's shutdown and leaves one line (the interpreter's error text,
// empty here) on standard error. main never runs.
TEST(agent_UnitTest, DriverResultIsTheStatus) {
  struct Case {
    const char* returns;  // Lua expression; "" for a driver that returns nothing
    int status;
  };
  const Case cases[] = {
      {"3", 3},   {"'5'", 5},     {"1", 1},  {"0", 0},    {"", 0},
      {"nil", 0}, {"'three'", 0}, {"{}", 0}, {"true", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("returns ") + (*c.returns ? c.returns : "nothing"));
    UnitTestAgent t(std::string("return function(pattern) print('DRIVER ' .. pattern) ") +
                    (*c.returns ? std::string("return ") + c.returns : "") + " end\n");
    const AgentRun run = t.agent.Run({"--unittest", "tests/*.lua"});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, c.status) << Describe(run);
    if (c.status != 0) {
      EXPECT_EQ(run.out, "INIT\nDRIVER tests/*.lua\n");
      EXPECT_EQ(run.err, "\n");
    } else {
      EXPECT_EQ(run.out, "INIT\nDRIVER tests/*.lua\nSHUTDOWN true\n");
      EXPECT_EQ(run.err, "");
    }
  }
}

// The trace lines of the hand-over name the chunk and its result, and the
// application's main is not called.
TEST(agent_UnitTest, TraceLines) {
  UnitTestAgent t("return function() return 3 end\n");
  const AgentRun run = t.agent.Run({"-u", "*.lua"});
  ASSERT_TRUE(run.exited && run.exitCode == 3) << Describe(run);
  const auto log = t.agent.ReadLog();
  EXPECT_TRUE(HasTrace(log, "Running app's Lua method 'init'"));
  EXPECT_TRUE(HasTrace(log, "Running chunk 'tests.kxaunit'"));
  EXPECT_TRUE(HasTrace(log, "Chunk produced a return value of 3"));
  EXPECT_FALSE(HasTrace(log, "Running app's Lua method 'main'"));
  EXPECT_FALSE(HasTrace(log, "Running app's Lua method 'shutdown'"));
}

// Whatever bytes the value holds, the driver gets exactly them: nothing in
// it can end the literal it travels in and run as code.
TEST(agent_UnitTest, ScriptValueReachesTheDriverUnchanged) {
  UnitTestAgent t(
      "return function(pattern)\n"
      "  local f = assert(io.open(dom:Get('app.path.bin') .. '/received', 'wb'))\n"
      "  f:write(pattern)\n"
      "  f:close()\n"
      "  return 0\n"
      "end\n");
  // Existing files are taken as they are; the others carry a wildcard.
  const std::vector<std::string> fileNames = {
      "quote\"back\\slash.lua", "line\nbreak.lua",       "cr\r.lua", "\\\".lua", "brackets]].lua",
      "tab\t%s%d.lua",          "\xc3\xa9t\xc3\xa9.lua",
  };
  std::vector<std::string> values;
  for (const std::string& name : fileNames) {
    const std::string path = t.agent.root() + "/" + name;
    ASSERT_TRUE(KxaTesting::WriteFile(path, "-- a test script\n")) << path;
    values.push_back(path);
  }
  for (const char* wild : {"*\"\\\n?.lua", "x]]..os.exit(9)..[[*", "x\");os.exit(9)--*",
                           "x\\\");os.exit(9)--?", "x\\*\\?", "*\r\n\"\\"})
    values.push_back(wild);
  // The option's three spellings take turns.
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& value = values[i];
    SCOPED_TRACE(value);
    const std::vector<std::string> args = i % 3 == 0 ? std::vector<std::string>{"--unittest", value}
                                          : i % 3 == 1
                                              ? std::vector<std::string>{"--unittest=" + value}
                                              : std::vector<std::string>{"-u", value};
    std::filesystem::remove(t.agent.bin() + "/received");
    const AgentRun run = t.agent.Run(args);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(KxaTesting::ReadFile(t.agent.bin() + "/received"), value);
    EXPECT_EQ(run.out, "INIT\nSHUTDOWN true\n");
  }
}

// A driver that is missing, does not compile, fails or cannot be called:
// the error on standard error, a non-zero status, no shutdown.
TEST(agent_UnitTest, DriverFailures) {
  struct Case {
    const char* label;
    std::string driver;  // "" for no module file
    std::string error;   // part of standard error
  };
  const Case cases[] = {
      {"missing module", "", "module 'tests.kxaunit' not found"},
      {"syntax error", "return function() this is not Lua end\n", "kxaunit.lua:1:"},
      {"raises while loading", "error('boom-loading')\n", "boom-loading"},
      {"raises when called", "return function() error('boom-driver') end\n", "boom-driver"},
      {"not callable", "return 42\n", "attempt to call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UnitTestAgent t(c.driver);
    const AgentRun run = t.agent.Run({"--unittest", "*.lua"});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "INIT\n");
  }
}

// The sample application's real driver inside the agent: LuaUnit runs the
// scripts, the count of failed tests is the status, a test's os.exit does not
// end the agent, and the application's script parameters are no LuaUnit
// options.
TEST(agent_UnitTest, SampleDriverRunsLuaUnit) {
  UnitTestAgent t(KxaTesting::ReadFile(KXA_SAMPLE_DRIVER));
  ASSERT_FALSE(KxaTesting::ReadFile(KXA_SAMPLE_DRIVER).empty()) << KXA_SAMPLE_DRIVER;
  const std::string dir = t.agent.root() + "/unittests";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(KxaTesting::WriteFile(
      dir + "/a_pass.lua",
      "local lu = require('luaunit')\n"
      "TestPass = {}\n"
      "function TestPass:test_domain() lu.assertEquals(dom:Get('app.name'), 'kx_agent') end\n"
      "function TestPass:test_app() lu.assertIs(kxaAppModule, require('kx_agent')) end\n"));
  ASSERT_TRUE(KxaTesting::WriteFile(dir + "/b_fail.lua",
                                    "local lu = require('luaunit')\n"
                                    "TestFail = {}\n"
                                    "function TestFail:test_wrong() lu.assertEquals(1, 2) end\n"
                                    "function TestFail:test_exit() os.exit(0) end\n"));
  struct Case {
    std::string pattern;
    std::vector<std::string> params;  // after "--"
    int status;
    std::string summary;
  };
  const Case cases[] = {
      {dir + "/*.lua", {}, 2, "kxaunit: 2 script(s), 4 test(s) run, 2 failed"},
      {dir + "/*.lua", {"--help"}, 2, "kxaunit: 2 script(s), 4 test(s) run, 2 failed"},
      {dir + "/*.lua", {"-p", "nothing"}, 2, "kxaunit: 2 script(s), 4 test(s) run, 2 failed"},
      {dir + "/a_pass.lua", {}, 0, "kxaunit: 1 script(s), 2 test(s) run, 0 failed"},
      {dir + "/?_pass.lua", {"--version"}, 0, "kxaunit: 1 script(s), 2 test(s) run, 0 failed"},
      {dir + "/*.nothing", {}, 1, "kxaunit: FAILED: no test script matches " + dir + "/*.nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + (c.params.empty() ? "" : " -- " + c.params[0]));
    std::vector<std::string> args = {"--unittest", c.pattern};
    if (!c.params.empty()) {
      args.push_back("--");
      args.insert(args.end(), c.params.begin(), c.params.end());
    }
    const AgentRun run = t.agent.Run(args);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, c.status) << Describe(run);
    EXPECT_NE(run.out.find(c.summary + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.rfind("INIT\n", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("MAIN"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("SHUTDOWN") != std::string::npos, c.status == 0) << run.out;
    EXPECT_EQ(WithoutLineEnds(run.err), "") << run.err;
  }
}

}  // namespace
