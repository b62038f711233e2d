// The domain variables that kx_agent publishes from its location, its command
// line and its configuration file, as the Lua application reads them.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::CountOf;
using AgentTest::Describe;
using AgentTest::DomDumpModule;
using AgentTest::ModeOf;
using AgentTest::ParseValues;
using AgentTest::WithoutLineEnds;

namespace {

using Values = std::map<std::string, std::string>;

const char* const kAgentTraceDefault =
    "Appl,Cmd,Srvc,kxa.Heartbeat,kxa.ListenThread,kxa.PluginUtils";

// Every expected name=value pair must be printed exactly so.
void ExpectValues(const AgentRun& run, const Values& expected) {
  const Values got = ParseValues(run.out);
  for (const auto& [name, value] : expected) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << name << " not printed\n" << Describe(run);
    } else {
      EXPECT_EQ(it->second, value) << name;
    }
  }
}

std::vector<std::string> Names(const Values& v) {
  std::vector<std::string> names;
  for (const auto& kv : v) names.push_back(kv.first);
  return names;
}

bool HasLogText(const std::vector<AgentTest::LogLine>& log, const std::string& text) {
  for (const auto& line : log)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

// Without options, wherever the program is started from and however its path
// is spelt, everything hangs off the directory of the link.
TEST(agent_Domain, NoOptionsPublishesTheLayout) {
  AgentBin agent;
  const std::string bin = agent.bin();
  std::filesystem::create_directories(agent.root() + "/elsewhere");
  const Values texts = {
      {"app.name", "kx_agent"},
      {"app.path.bin", bin},
      {"app.path.lib", bin + "/lib"},
      {"app.path.zq", bin},
      {"app.path.exe", bin + "/kx_agent"},
      {"app.path.work", bin + "/work"},
      {"app.path.ini", bin + "/work/kx_agent.ini"},
      {"app.path.ini.global", "/etc/kx_agent.conf"},
      {"app.version", "11.0.0.2580"},
      {"app.trace+", kAgentTraceDefault},
      {"app.trace", "nil"},
      {"app.plugins", "nil"},
      {"app.lua.path", "nil"},
      {"app.lua.cpath", "nil"},
      {"app.fipsmode", "nil"},
  };
  const Values bools = {
      {"app.fulldump", "false"}, {"app.mode.unittest", "nil"}, {"app.background", "nil"}};
  agent.WriteModule("kx_agent", DomDumpModule(Names(texts), Names(bools)));

  struct Case {
    const char* label;
    std::string program;
    std::string cwd;
  };
  const Case cases[] = {
      {"absolute path", agent.exe(), ""},
      {"relative to the current directory", "./kx_agent", bin},
      {"with a .. component", bin + "/../bin/./kx_agent", ""},
      {"relative from a sibling directory", "../bin/kx_agent", agent.root() + "/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(agent.DefaultWorkdir());
    KxaTesting::ProcessOptions options;
    options.workingDirectory = c.cwd;
    const AgentRun run = AgentBin::RunAs(c.program, {}, options);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    EXPECT_EQ(run.err, "");
    ExpectValues(run, texts);
    ExpectValues(run, bools);
    // The default working directory is made, owner-only and enterable.
    EXPECT_EQ(ModeOf(agent.DefaultWorkdir()), 0700);

    const auto log = agent.ReadLog();
    int starting = 0;
    for (const auto& line : log) {
      if (line.text != "KXA 11.0.0.2580 starting.") continue;
      ++starting;
      EXPECT_EQ(line.pid, run.pid);
      EXPECT_EQ(line.level, "Info");
    }
    EXPECT_EQ(starting, 1) << KxaTesting::ReadFile(agent.DefaultWorkdir() + "/kx_agent.log");
    // A foreground run ends with exit(): no run-time line.
    EXPECT_FALSE(HasLogText(log, "exiting. Run time was"));
    for (const auto& line : log)
      EXPECT_TRUE(line.level != "Error" && line.level != "Warning") << line.text;
  }
}

// The application name comes from -a, else from the link's name without its
// extension; only exactly "kx_agent" is the agent. It names the module, the
// log file and the trace key, while the local INI file keeps its fixed name.
// The status of main is the exit status on both ways out (the agent's main
// loop, and the script thread's own exit for any other name).
TEST(agent_Domain, ApplicationName) {
  struct Case {
    const char* label;
    std::string link;
    std::vector<std::string> args;
    std::string name;
    bool isAgent;
  };
  const Case cases[] = {
      {"link kx_agent", "kx_agent", {}, "kx_agent", true},
      {"link probe", "probe", {}, "probe", false},
      {"link with an extension", "kx_agent.bin", {}, "kx_agent", true},
      {"-a probe", "kx_agent", {"-a", "probe"}, "probe", false},
      {"--appname probe", "kx_agent", {"--appname", "probe"}, "probe", false},
      {"-a kx_agent on another link", "other", {"-a", "kx_agent"}, "kx_agent", true},
      {"the name is case-sensitive", "kx_agent", {"-a", "KX_AGENT"}, "KX_AGENT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentBin agent(c.link);
    std::string module = DomDumpModule({"app.name", "app.trace+", "app.path.ini", "app.path.exe"});
    module.replace(module.find("return 0\nend"), 8, "return 5");
    agent.WriteModule(c.name, module);
    const AgentRun run = agent.Run(c.args);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 5) << Describe(run);
    ExpectValues(run, {{"app.name", c.name},
                       {"app.trace+", c.isAgent ? kAgentTraceDefault : ""},
                       {"app.path.ini", agent.DefaultWorkdir() + "/kx_agent.ini"},
                       {"app.path.exe", agent.exe()}});
    const auto log = agent.ReadLog(c.name);
    EXPECT_EQ(HasLogText(log, "KXA 11.0.0.2580 starting."), c.isAgent);
    EXPECT_FALSE(HasLogText(log, "Run time was"));
  }
}

// The install root is the bin directory's parent only when that parent
// contains "Velmora" (case-sensitive, anywhere in it).
TEST(agent_Domain, InstallRoot) {
  struct Case {
    std::string binSubdir;
    std::string root;  // below the scratch root; "" for the bin directory itself
  };
  const Case cases[] = {
      {"Velmora/agent", "Velmora"},
      {"MyVelmoraCo/agent", "MyVelmoraCo"},
      {"Velmora/x/agent", "Velmora/x"},
      {"opt/kx_agent", ""},
      {"velmora/agent", ""},
      {"x/Velmora", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binSubdir);
    AgentBin agent("kx_agent", c.binSubdir);
    agent.WriteModule("kx_agent", DomDumpModule({"app.path.zq", "app.path.bin", "app.path.lib"}));
    const AgentRun run = agent.Run({});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ExpectValues(run, {{"app.path.zq", c.root.empty() ? agent.bin() : agent.root() + "/" + c.root},
                       {"app.path.bin", agent.bin()},
                       {"app.path.lib", agent.bin() + "/lib"}});
  }
}

TEST(agent_Domain, DomainVariableForms) {
  const std::string bad = "Ignoring invalid domain variable specification '";
  struct Case {
    std::string value;
    Values expected;
    std::string error;  // exact standard-error text, "" for none
  };
  const Case cases[] = {
      {"a=b=c", {{"a", "b=c"}}, ""},
      {"my.var=hello world", {{"my.var", "hello world"}}, ""},
      {"k=", {{"k", ""}}, ""},
      {"=x", {{"x", "nil"}}, bad + "=x': expected name=value format\n"},
      {"abc", {{"abc", "nil"}}, bad + "abc': expected name=value format\n"},
  };
  AgentBin agent;
  agent.WriteModule("kx_agent", DomDumpModule({"a", "my.var", "k", "x", "abc"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const AgentRun run = agent.Run({"-d", c.value});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ExpectValues(run, c.expected);
    EXPECT_EQ(run.err, c.error);
  }
}

// Quotes are stripped from -t before it is published, and the cleaned list is
// what switches trace lines on (probe has no default trace list).
TEST(agent_Domain, QuotedTraceList) {
  struct Case {
    std::vector<std::string> args;
    std::string trace;
    bool applTraced;
  };
  const Case cases[] = {
      {{"-t", "'Appl','Cmd'"}, "Appl,Cmd", true},
      {{"-t", "\"Lua\",\"Appl\""}, "Lua,Appl", true},
      {{"-t", "Cmd"}, "Cmd", false},
      {{"-t", "''"}, "", false},
      {{}, "nil", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no -t" : c.args[1]);
    AgentBin agent("probe");
    agent.WriteModule("probe", DomDumpModule({"app.trace", "app.trace+"}));
    const AgentRun run = agent.Run(c.args);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ExpectValues(run, {{"app.trace", c.trace}, {"app.trace+", ""}});
    bool traced = false;
    for (const auto& line : agent.ReadLog("probe"))
      if (line.level == "Trace" && line.text.rfind("Appl ", 0) == 0 &&
          line.text.find("Running app's Lua method 'main'") != std::string::npos)
        traced = true;
    EXPECT_EQ(traced, c.applTraced) << KxaTesting::ReadFile(agent.DefaultWorkdir() + "/probe.log");
  }
}

// -w is expanded (environment variables, a leading ~), made absolute against
// the current directory (not the bin directory) and created owner-only with
// its missing parents; the INI file and the log live there.
TEST(agent_Domain, WorkingDirectory) {
  AgentBin agent;
  const std::string root = agent.root();
  std::filesystem::create_directories(root + "/cwd");
  std::filesystem::create_directories(root + "/home");
  agent.WriteModule("kx_agent", DomDumpModule({"app.path.work", "app.path.ini"}));
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"rel/wd", root + "/cwd/rel/wd"},
      {"$KXA_AT_BASE/env", root + "/base/env"},
      {"${KXA_AT_BASE}/braced/deeper", root + "/base/braced/deeper"},
      {root + "/a/../dots/./wd", root + "/dots/wd"},
      {"~/tilde", root + "/home/tilde"},
      {root + "/trailing/", root + "/trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KxaTesting::ProcessOptions options;
    options.workingDirectory = root + "/cwd";
    options.setEnv = {{"KXA_AT_BASE", root + "/base"}, {"HOME", root + "/home"}};
    const AgentRun run = agent.Run({"-w", c.value}, options);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ExpectValues(run,
                 {{"app.path.work", c.expected}, {"app.path.ini", c.expected + "/kx_agent.ini"}});
    EXPECT_EQ(ModeOf(c.expected), 0700);
    EXPECT_TRUE(std::filesystem::is_regular_file(c.expected + "/kx_agent.log"));
    EXPECT_FALSE(std::filesystem::exists(agent.DefaultWorkdir()));
    EXPECT_FALSE(std::filesystem::exists(agent.bin() + "/rel"));
  }
}

// A working directory that cannot be made is published all the same and the
// run goes on; the log lines it could not take reach standard error.
TEST(agent_Domain, UnusableWorkingDirectory) {
  AgentBin agent;
  const std::string file = agent.root() + "/plain_file";
  ASSERT_TRUE(KxaTesting::WriteFile(file, ""));
  agent.WriteModule("kx_agent", DomDumpModule({"app.path.work", "app.path.ini"}));
  const AgentRun run = agent.Run({"-w", file + "/sub"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ExpectValues(run,
               {{"app.path.work", file + "/sub"}, {"app.path.ini", file + "/sub/kx_agent.ini"}});
  EXPECT_NE(run.err.find(" Info KXA 11.0.0.2580 starting.\n"), std::string::npos) << run.err;
}

// A working directory that names an existing file: only a directory the agent
// made is made owner-only, so the file keeps its permissions.
TEST(agent_Domain, WorkingDirectoryNamingAFileIsLeftAlone) {
  AgentBin agent;
  const std::string file = agent.root() + "/shared_file";
  ASSERT_TRUE(KxaTesting::WriteFile(file, "data"));
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  agent.WriteModule("kx_agent", DomDumpModule({"app.path.work"}));
  const AgentRun run = agent.Run({"-w", file});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ExpectValues(run, {{"app.path.work", file}});
  EXPECT_EQ(ModeOf(file), 0644);
  EXPECT_EQ(KxaTesting::ReadFile(file), "data");
}

// Under the C locale (no LANG, as services often start), a UTF-8 path given to
// -w must still name that directory, not ".../w\xc3\x83\xc2\xa9" (the
// argument read as Latin-1 and written back as UTF-8).
TEST(agent_Domain, NonAsciiWorkdirUnderTheCLocale) {
  AgentBin agent;
  const std::string work = agent.root() + "/w\xc3\xa9";  // "wé" in UTF-8
  agent.WriteModule("kx_agent", DomDumpModule({"app.path.work"}));
  KxaTesting::ProcessOptions options;
  options.unsetEnv = {"LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE"};
  const AgentRun run = agent.Run({"-w", work}, options);
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  ExpectValues(run, {{"app.path.work", work}});
  EXPECT_EQ(ModeOf(work), 0700);
}

// Keys of <workdir>/kx_agent.ini: the trace key (named after the application
// unless it is the agent), FIPSMode, DumpLevel and the sqlite.config family.
TEST(agent_Domain, ConfigurationFileKeys) {
  struct Case {
    const char* label;
    std::string name;
    std::string ini;
    Values texts, bools, ints;
  };
  const Case cases[] = {
      {"empty file",
       "kx_agent",
       "",
       {{"app.trace+", kAgentTraceDefault}, {"app.fipsmode", "nil"}},
       {{"app.fulldump", "false"}},
       {}},
      {"agent keys",
       "kx_agent",
       "Trace=Lua,Appl\nprobe.Trace=Other\nFIPSMode=0\nDumpLevel=2\n",
       {{"app.trace+", "Lua,Appl"}, {"app.fipsmode", "0"}},
       {{"app.fulldump", "true"}},
       {}},
      {"DumpLevel 0", "kx_agent", "DumpLevel=0\n", {}, {{"app.fulldump", "false"}}, {}},
      {"probe reads probe.Trace",
       "probe",
       "Trace=Lua\nprobe.Trace=Cmd,Appl\n",
       {{"app.trace+", "Cmd,Appl"}},
       {{"app.fulldump", "false"}},
       {}},
      {"probe ignores the agent's key", "probe", "Trace=Lua\n", {{"app.trace+", ""}}, {}, {}},
      {"sqlite.config entries",
       "kx_agent",
       "sqlite.config.memstatus=1\nsqlite.config.mmap_size=4096\nsqlite.config.custom=-3\n"
       "sqlite.config.word=abc\nsqlite.configured=7\nother.key=5\n",
       {{"sqlite.config.word", "nil"}, {"other.key", "nil"}},
       {},
       {{"sqlite.config.memstatus", "1"},
        {"sqlite.config.mmap_size", "4096"},
        {"sqlite.config.custom", "-3"},
        {"sqlite.configured", "7"},
        {"sqlite.config.word", "nil"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentBin agent(c.name);
    const std::string work = agent.root() + "/wd";
    agent.WriteIni(c.ini, work);
    agent.WriteModule(c.name, DomDumpModule(Names(c.texts), Names(c.bools), Names(c.ints)));
    const AgentRun run = agent.Run({"-w", work});
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ExpectValues(run, c.texts);
    ExpectValues(run, c.bools);
    ExpectValues(run, c.ints);
    // The trace list from the file is the one that takes effect.
    if (c.texts.count("app.trace+")) {
      bool traced = false;
      for (const auto& line : agent.ReadLog(c.name, work))
        if (line.level == "Trace" && line.text.rfind("Appl ", 0) == 0) traced = true;
      EXPECT_EQ(traced, c.texts.at("app.trace+").find("Appl") != std::string::npos);
    }
  }
}

// -p expands "@" in -l and -c once per plugin; the results lead Lua's search
// paths.
TEST(agent_Domain, PluginPathExpansion) {
  struct Case {
    std::vector<std::string> args;
    std::string plugins, path, cpath;
  };
  const Case cases[] = {
      {{"-p", "am,fw", "-l", "m/@.lua;x.lua", "-c", "c/@.so"},
       "am,fw",
       "m/am.lua;m/fw.lua;x.lua;x.lua",
       "c/am.so;c/fw.so"},
      {{"-l", "m/@.lua", "-c", "c/@.so"}, "nil", "m/@.lua", "c/@.so"},
      {{"-p", "am", "-l", ";@/?.lua"}, "am", "am/?.lua", "nil"},
      {{"-p", "am,,fw", "-c", "@x"}, "am,,fw", "nil", "amx;x;fwx"},
  };
  AgentBin agent;
  agent.WriteModule("kx_agent",
                    "return { main = function()\n"
                    "  for _, k in ipairs({'app.plugins', 'app.lua.path', 'app.lua.cpath'}) do\n"
                    "    print(k .. '=' .. tostring(dom:Get(k)))\n"
                    "  end\n"
                    "  print('package.path=' .. package.path)\n"
                    "  print('package.cpath=' .. package.cpath)\n"
                    "  return 0\n"
                    "end }\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const AgentRun run = agent.Run(c.args);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    ExpectValues(
        run, {{"app.plugins", c.plugins}, {"app.lua.path", c.path}, {"app.lua.cpath", c.cpath}});
    const Values got = ParseValues(run.out);
    if (c.path != "nil") {
      EXPECT_EQ(got.at("package.path").rfind(c.path + ";", 0), 0u) << got.at("package.path");
    }
    if (c.cpath != "nil") {
      EXPECT_EQ(got.at("package.cpath").rfind(c.cpath + ";", 0), 0u) << got.at("package.cpath");
    }
    // The bin directory always follows.
    EXPECT_NE(got.at("package.path").find(agent.bin() + "/?.lua"), std::string::npos);
  }
}

// A module is found through the expanded path.
TEST(agent_Domain, ExpandedLuaPathFindsModules) {
  AgentBin agent;
  std::filesystem::create_directories(agent.root() + "/mods/fw");
  KxaTesting::WriteFile(agent.root() + "/mods/fw/helper.lua", "return { where = 'fw' }\n");
  agent.WriteModule(
      "kx_agent", "return { main = function() print('helper=' .. require('helper').where) end }\n");
  const AgentRun run = agent.Run({"-p", "am,fw", "-l", agent.root() + "/mods/@/?.lua"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  EXPECT_EQ(run.out, "helper=fw\n");
}

// -u is taken when it holds a wildcard or names a readable file; otherwise it
// is reported and ignored. -U sets the unit-test mode alone. (init stops each
// run, so the unit-test driver never comes into it.)
TEST(agent_Domain, UnitTestOptions) {
  AgentBin agent;
  const std::string existing = agent.root() + "/existing_test.lua";
  KxaTesting::WriteFile(existing, "return 0\n");
  std::string module = DomDumpModule({}, {"app.mode.unittest"}, {}, "init");
  module.replace(module.find("return 0\nend"), 8, "return 4");
  agent.WriteModule("kx_agent", module);
  struct Case {
    std::vector<std::string> args;
    std::string unittest;
    std::string error;
  };
  const Case cases[] = {
      {{"-u", "missing.lua"}, "nil", "missing.lua: not found"},
      {{"-u", "tests/*.lua"}, "true", ""},
      {{"-u", "t?.lua"}, "true", ""},
      {{"-u", existing}, "true", ""},
      {{"-U"}, "true", ""},
      {{"-u", "missing.lua", "-U"}, "true", "missing.lua: not found"},
      {{}, "nil", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
    const AgentRun run = agent.Run(c.args);
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 4) << Describe(run);
    ExpectValues(run, {{"app.mode.unittest", c.unittest}});
    if (c.error.empty()) {
      EXPECT_EQ(WithoutLineEnds(run.err), "");
    } else {
      EXPECT_EQ(CountOf(run.err, c.error), 1u) << run.err;
    }
  }
}

}  // namespace
