// The application module's life in kx_agent: which of init, main and
// shutdown run, the status that comes out, error reports, the module's name
// in the require chunk, and the globals arg, dom and dom0.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::CountOf;
using AgentTest::Describe;
using AgentTest::ParseValues;
using AgentTest::WithoutLineEnds;

namespace {

// A module whose functions print their name in capitals and return the given
// Lua expression; an empty expression leaves that function out.
std::string LifecycleModule(const std::string& init, const std::string& main,
                            const std::string& shutdown) {
  std::string lua = "local M = {}\n";
  const std::pair<const char*, const std::string*> parts[] = {
      {"init", &init}, {"main", &main}, {"shutdown", &shutdown}};
  for (const auto& [name, ret] : parts) {
    if (ret->empty()) continue;
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    lua +=
        std::string("function M.") + name + "() print('" + upper + "') return " + *ret + " end\n";
  }
  return lua + "return M\n";
}

// The status rules of init / main / shutdown, for the agent (status through
// the main loop) and for another name (the same hand-over).
TEST(agent_Lifecycle, StatusRules) {
  struct Case {
    const char* label;
    std::string module;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"all return 0", LifecycleModule("0", "0", "0"), 0, "INIT\nMAIN\nSHUTDOWN\n"},
      {"init returns 2", LifecycleModule("2", "0", "0"), 2, "INIT\n"},
      {"init returns the string 2", LifecycleModule("'2'", "0", "0"), 2, "INIT\n"},
      {"main returns nil", LifecycleModule("0", "nil", "0"), 0, "INIT\nMAIN\nSHUTDOWN\n"},
      {"main returns nothing",
       "return { main = function() print('MAIN') end, shutdown = function() print('SHUTDOWN') "
       "return 0 end }\n",
       0, "MAIN\nSHUTDOWN\n"},
      {"main returns the string 7", LifecycleModule("0", "'7'", "0"), 7, "INIT\nMAIN\n"},
      {"main returns 3", LifecycleModule("0", "3", "0"), 3, "INIT\nMAIN\n"},
      {"main returns a non-numeric string", LifecycleModule("0", "'seven'", "0"), 0,
       "INIT\nMAIN\nSHUTDOWN\n"},
      {"main returns a table", LifecycleModule("0", "{}", "0"), 0, "INIT\nMAIN\nSHUTDOWN\n"},
      {"no main: shutdown's status", LifecycleModule("0", "", "6"), 6, "INIT\nSHUTDOWN\n"},
      {"shutdown returns 9", LifecycleModule("0", "0", "9"), 9, "INIT\nMAIN\nSHUTDOWN\n"},
      {"main is not a function",
       "return { main = 42, shutdown = function() print('SHUTDOWN') return 0 end }\n", 0,
       "SHUTDOWN\n"},
      {"no functions at all", "return {}\n", 0, ""},
      {"unflushed io.write output survives the exit",
       "return { main = function() io.write('partial') return 3 end }\n", 3, "partial"},
  };
  for (const char* name : {"kx_agent", "probe"}) {
    AgentBin agent(name);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.label);
      agent.WriteModule(name, c.module);
      const AgentRun run = agent.Run({});
      ASSERT_TRUE(run.exited) << Describe(run);
      EXPECT_EQ(run.exitCode, c.status) << Describe(run);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(WithoutLineEnds(run.err), "");
    }
  }
}

// The status reaches the exit even when the script thread is done before the
// main thread has its event loop running (init fails at once). Repeated, as
// the window is short.
TEST(agent_Lifecycle, StatusOfAnImmediateEndIsNeverLost) {
  AgentBin agent;
  agent.WriteModule("kx_agent", "return { init = function() return 3 end }\n");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const AgentRun run = agent.Run({});
    ASSERT_TRUE(run.exited) << Describe(run);
    ASSERT_EQ(run.exitCode, 3) << Describe(run);
  }
}

// A status is an int: one that Lua hands over as a larger integer must not
// wrap to 0 and pass for success, and neither may one whose low byte is 0
// (exit() would pass on only that byte).
TEST(agent_Lifecycle, LargeStatusIsNotSuccess) {
  for (const char* status : {"2^32", "-2^32", "2^40", "256", "0/0"}) {
    SCOPED_TRACE(status);
    AgentBin agent;
    agent.WriteModule("kx_agent", LifecycleModule("0", status, "0"));
    const AgentRun run = agent.Run({});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "INIT\nMAIN\n");
  }
}

// Lua errors of the module and its functions reach standard error and end
// the run with a non-zero status; nothing after the failing step runs.
TEST(agent_Lifecycle, LuaErrors) {
  struct Case {
    const char* label;
    std::string module;  // "" for no module file at all
    std::string error;   // part of standard error
    std::string out;     // exact standard output
  };
  const Case cases[] = {
      {"init raises",
       "return { init = function() print('INIT') error('boom-init') end,\n"
       "  main = function() print('MAIN') return 0 end,\n"
       "  shutdown = function() print('SHUTDOWN') return 0 end }\n",
       "boom-init", "INIT\n"},
      {"main raises",
       "return { main = function() print('MAIN') error('boom-main') end,\n"
       "  shutdown = function() print('SHUTDOWN') return 0 end }\n",
       "boom-main", "MAIN\n"},
      {"shutdown raises",
       "return { shutdown = function() print('SHUTDOWN') error('boom-shutdown') end }\n",
       "boom-shutdown", "SHUTDOWN\n"},
      {"syntax error",
       "local M = {}\nfunction M.init() print('INIT') return 0 end\nthis is not Lua\nreturn M\n",
       "kx_agent.lua:3:", ""},
      {"error while loading", "print('LOADING')\nerror('boom-load')\n", "boom-load", "LOADING\n"},
      {"missing module", "", "module 'kx_agent' not found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentBin agent;
    if (!c.module.empty()) agent.WriteModule("kx_agent", c.module);
    const AgentRun run = agent.Run({});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// The application name reaches require as data: names that would end a
// long-bracket string or a quoted one load the module file of exactly that
// name, and no part of a name runs as Lua.
TEST(agent_Lifecycle, ApplicationNameIsNeverCode) {
  const std::string names[] = {
      "x]]\"y",
      "x]]);print(\"INJECTED\");--",
      "x\");print(\"INJECTED\");--",
      "x');print('INJECTED');--",
      "x]=]y\\n",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    AgentBin agent;
    // What a require chunk that lets the name out would load instead.
    agent.WriteModule("x", "print('DECOY') return { main = function() return 1 end }\n");
    agent.WriteModule(
        name, "return { main = function() print('name=' .. dom:Get('app.name')) return 5 end }\n");
    const AgentRun run = agent.Run({"-a", name});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 5) << Describe(run);
    EXPECT_EQ(run.out, "name=" + name + "\n");
    EXPECT_EQ(WithoutLineEnds(run.err), "");
  }
}

// arg numbers the command line as the stand-alone interpreter does: the first
// "--" becomes the application name at index 0.
TEST(agent_Lifecycle, ArgTable) {
  AgentBin agent;
  const std::string module =
      "return { main = function()\n"
      "  local n = 0\n"
      "  for k, v in pairs(arg) do n = n + 1 end\n"
      "  print('count=' .. n)\n"
      "  for i = -20, 20 do if arg[i] ~= nil then print('arg[' .. i .. ']=' .. arg[i]) end end\n"
      "  return 0\n"
      "end }\n";
  agent.WriteModule("kx_agent", module);
  agent.WriteModule("probe", module);
  const std::string exe = agent.exe();
  using Args = std::map<int, std::string>;
  struct Case {
    std::vector<std::string> args;
    Args expected;
  };
  const Case cases[] = {
      {{"-t", "Appl", "--", "a", "b"},
       {{-3, exe}, {-2, "-t"}, {-1, "Appl"}, {0, "kx_agent"}, {1, "a"}, {2, "b"}}},
      {{"-t", "Appl"}, {{-3, exe}, {-2, "-t"}, {-1, "Appl"}, {0, "kx_agent"}}},
      {{}, {{-1, exe}, {0, "kx_agent"}}},
      {{"-U"}, {{-2, exe}, {-1, "-U"}, {0, "kx_agent"}}},
      {{"--", "x", "--", "y"}, {{-1, exe}, {0, "kx_agent"}, {1, "x"}, {2, "--"}, {3, "y"}}},
      {{"--"}, {{-1, exe}, {0, "kx_agent"}}},
      {{"--", "a b", "'q'", "$HOME"},
       {{-1, exe}, {0, "kx_agent"}, {1, "a b"}, {2, "'q'"}, {3, "$HOME"}}},
      {{"-a", "probe", "--", "p"}, {{-3, exe}, {-2, "-a"}, {-1, "probe"}, {0, "probe"}, {1, "p"}}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const AgentRun run = agent.Run(c.args);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    std::string expected = "count=" + std::to_string(c.expected.size()) + "\n";
    for (const auto& [i, v] : c.expected) expected += "arg[" + std::to_string(i) + "]=" + v + "\n";
    EXPECT_EQ(run.out, expected);
  }
}

// dom and dom0 are one object of class "SLB.Dom"; collecting it leaves the
// domain itself alive for the agent (its trace lines read it afterwards).
TEST(agent_Lifecycle, DomAndDom0) {
  AgentBin agent;
  agent.WriteModule("kx_agent",
                    "local M = {}\n"
                    "function M.main()\n"
                    "  print('same=' .. tostring(rawequal(dom, dom0)))\n"
                    "  print('class=' .. tostring(getmetatable(dom).__class))\n"
                    "  print('type=' .. type(dom))\n"
                    "  local weak = setmetatable({}, { __mode = 'v' })\n"
                    "  weak[1] = dom\n"
                    "  dom, dom0 = nil, nil\n"
                    "  collectgarbage('collect')\n"
                    "  collectgarbage('collect')\n"
                    "  print('collected=' .. tostring(weak[1] == nil))\n"
                    "  return 0\n"
                    "end\n"
                    "function M.shutdown() print('SHUTDOWN') return 0 end\n"
                    "return M\n");
  const AgentRun run = agent.Run({"-t", "Appl"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  EXPECT_EQ(run.out, "same=true\nclass=SLB.Dom\ntype=userdata\ncollected=true\nSHUTDOWN\n");
  EXPECT_EQ(run.err, "");
  size_t shutdownTraces = 0;
  for (const auto& line : agent.ReadLog())
    shutdownTraces += CountOf(line.text, "Running app's Lua method 'shutdown'");
  EXPECT_EQ(shutdownTraces, 1u);
}

}  // namespace
