// An unguarded require cycle between two modules of a real archive, against
// what the stock lua5.2 says for the same two modules as files: an error that
// names the module and the file it was loading ("error loading module 'x'
// from file '...':"), not a bare "C stack overflow".
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;

namespace {

// The two modules: a requires b, b requires a.
struct Pair {
  const char* label;
  std::string a, b;
};

// The module named by the first "error loading module" line of err, when the
// file it names is where + "<module>.lua"; "" otherwise.
std::string LoadingErrorModule(const std::string& err, const std::string& where) {
  static const std::regex line("error loading module '([ab])' from file '([^']*)':\n\t");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return "";
  return m[2].str() == where + m[1].str() + ".lua" ? m[1].str() : "";
}

// Stock lua5.2 requiring a from the files a.lua and b.lua in a folder.
KxaTesting::ProcessResult RunStock(const Pair& pair) {
  KxaTesting::TempDir dir;
  EXPECT_TRUE(KxaTesting::WriteFile(dir.path() + "/a.lua", pair.a));
  EXPECT_TRUE(KxaTesting::WriteFile(dir.path() + "/b.lua", pair.b));
  KxaTesting::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.unsetEnv = {"LUA_PATH", "LUA_PATH_5_2", "LUA_INIT", "LUA_INIT_5_2"};
  return KxaTesting::RunProcess(LUA52_INTERPRETER,
                                {"-e", "package.path = './?.lua'", "-e", "require('a')"}, options);
}

// kx_agent whose application module requires a from <bin>/m.zip.
AgentRun RunAgent(const AgentBin& agent, const Pair& pair) {
  const std::string archive = agent.bin() + "/m.zip";
  const KxaTesting::ProcessResult r = KxaTesting::RunProcess(
      KXA_PYTHON3, {KXA_MAKE_ZIP_PY, archive, "a.lua", pair.a, "b.lua", pair.b});
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
  std::filesystem::permissions(archive, std::filesystem::perms(0644));
  agent.WriteModule("kx_agent",
                    "require('a')\nreturn { main = function() print('MAIN') return 0 end }\n");
  return agent.Run({"-z", "m.zip"});
}

// The stock interpreter names module and file when the cycle runs out of C
// levels while a module is compiled; it says only "C stack overflow" when the
// limit is reached by the call of a module. The archive's cycle gets the named
// message in every case.
TEST(agent_RequireCycle, NamesTheModuleAndFileLikeStockLua) {
  const Pair pairs[] = {
      {"results kept", "local b = require('b')\nreturn {}\n",
       "local a = require('a')\nreturn {}\n"},
      {"bare statements", "require 'b'\n", "require 'a'\n"},
      {"inside functions", "local function f() return require('b') end\nreturn f()\n",
       "local function f() return require('a') end\nreturn f()\n"},
  };
  // The reference shape, from the stock interpreter.
  const KxaTesting::ProcessResult stock = RunStock(pairs[0]);
  ASSERT_TRUE(stock.exited) << stock.err;
  ASSERT_NE(stock.exitCode, 0);
  ASSERT_NE(LoadingErrorModule(stock.err, "./"), "") << stock.err;

  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.label);
    AgentBin agent;
    const AgentRun run = RunAgent(agent, pair);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(LoadingErrorModule(run.err, agent.bin() + "/m.zip:"), "") << run.err;
    EXPECT_EQ(run.err.find("C stack overflow"), std::string::npos) << run.err;
  }
}

// A cycle that a module guards by entering itself in package.loaded before
// it requires the other one loads, as it does with the stock interpreter.
TEST(agent_RequireCycle, GuardedCycleLoads) {
  const Pair guarded = {
      "guarded", "local M = { name = 'A' }\npackage.loaded.a = M\nM.b = require('b')\nreturn M\n",
      "local a = require('a')\nprint('B sees ' .. a.name)\nreturn { name = 'B' }\n"};
  const KxaTesting::ProcessResult stock = RunStock(guarded);
  ASSERT_TRUE(stock.exited && stock.exitCode == 0) << stock.err;
  EXPECT_EQ(stock.out, "B sees A\n");

  AgentBin agent;
  const AgentRun run = RunAgent(agent, guarded);
  ASSERT_TRUE(run.exited) << Describe(run);
  EXPECT_EQ(run.exitCode, 0) << Describe(run);
  EXPECT_EQ(run.out, "B sees A\nMAIN\n");
}

}  // namespace
