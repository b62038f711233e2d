// Which of init, main and shutdown the application module has, read from a
// module in a real archive: fields that come through __index from a base
// table count, a read that raises (a "strict" table) counts as a missing
// function, and an error inside a function still ends the run.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/subprocess.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;
using AgentTest::WithoutLineEnds;

namespace {

// A table that raises for every name it does not hold, as strict-mode
// libraries make their tables.
const char kStrict[] =
    "return function(t)\n"
    "  return setmetatable(t, { __index = function(_, k) error('strict: no field ' .. tostring(k), "
    "2) end })\n"
    "end\n";

// <bin>/app.zip holding the modules kx_agent (appModule), strict and base.
void MakeAppArchive(const AgentBin& agent, const std::string& appModule, const std::string& base) {
  const std::string archive = agent.bin() + "/app.zip";
  const KxaTesting::ProcessResult r =
      KxaTesting::RunProcess(KXA_PYTHON3, {KXA_MAKE_ZIP_PY, archive, "kx_agent.lua", appModule,
                                           "strict.lua", kStrict, "base.lua", base});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
  std::filesystem::permissions(archive, std::filesystem::perms(0644));
}

TEST(agent_AppModule, FunctionsAreReadThroughIndexAndStrictReadsAreMissing) {
  struct Case {
    const char* label;
    std::string module;
    int status;
    std::string out;
  };
  const std::string base =
      "return { init = function() print('BASE INIT') return 0 end,\n"
      "  main = function() print('BASE MAIN') return 0 end,\n"
      "  shutdown = function() print('BASE SHUTDOWN') return 4 end }\n";
  const Case cases[] = {
      {"strict module without shutdown",
       "return require('strict')({ init = function() print('INIT') return 0 end,\n"
       "  main = function() print('MAIN') return 0 end })\n",
       0, "INIT\nMAIN\n"},
      {"strict module with main only: its status",
       "return require('strict')({ main = function() print('MAIN') return 3 end })\n", 3, "MAIN\n"},
      {"strict module without functions", "return require('strict')({})\n", 0, ""},
      {"functions inherited through __index",
       "return setmetatable({}, { __index = require('base') })\n", 4,
       "BASE INIT\nBASE MAIN\nBASE SHUTDOWN\n"},
      {"an own init over inherited main and shutdown",
       "return setmetatable({ init = function() print('OWN INIT') return 0 end }, { __index = "
       "require('base') })\n",
       4, "OWN INIT\nBASE MAIN\nBASE SHUTDOWN\n"},
      {"__index function handing out functions",
       "return setmetatable({}, { __index = function(_, k) if k == 'main' then\n"
       "  return function() print('PROXY MAIN') return 6 end end end })\n",
       6, "PROXY MAIN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentBin agent;
    MakeAppArchive(agent, c.module, base);
    const AgentRun run = agent.Run({"-z", "app.zip"});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, c.status) << Describe(run);
    EXPECT_EQ(run.out, c.out);
    if (c.status == 0) {
      EXPECT_EQ(WithoutLineEnds(run.err), "");
    }
  }
}

// Errors raised by a function the module has stay errors, strict or not, and
// nothing after the failing step runs.
TEST(agent_AppModule, ErrorInsideAFunctionEndsTheRun) {
  const std::string modules[] = {
      "return require('strict')({ init = function() print('INIT') error('init broke') end,\n"
      "  shutdown = function() print('SHUTDOWN') return 0 end })\n",
      "return setmetatable({}, { __index = { init = function() print('INIT') error('init broke') "
      "end,\n"
      "  shutdown = function() print('SHUTDOWN') return 0 end } })\n",
  };
  for (const std::string& module : modules) {
    SCOPED_TRACE(module);
    AgentBin agent;
    MakeAppArchive(agent, module, "return {}\n");
    const AgentRun run = agent.Run({"-z", "app.zip"});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find("init broke"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "INIT\n");
  }
}

// A module value that cannot be indexed at all is no table with a missing
// function: the read fails as it always did.
TEST(agent_AppModule, ModuleThatIsNoTableStillFails) {
  AgentBin agent;
  MakeAppArchive(agent, "return 42\n", "return {}\n");
  const AgentRun run = agent.Run({"-z", "app.zip"});
  ASSERT_TRUE(run.exited) << Describe(run);
  EXPECT_NE(run.exitCode, 0) << Describe(run);
  EXPECT_NE(run.err.find("attempt to index"), std::string::npos) << run.err;
}

}  // namespace
