// The sample application: run by the real kx_agent from the install layout
// (the built archive as <bin>/kxa_core/kx_agent.kxe, found through the
// agent's archive search path), and loaded from that archive through the core
// library's archive loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <lua.hpp>

#include "kxa/core/dom.h"
#include "kxa/core/dom_lua.h"
#include "kxa/core/lua_interpreter.h"
#include "testing/net_lab.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A scratch install tree laid out like P/: <bin>/kx_agent (a link to the built
// program; argv[0] is not resolved through links, so <bin> is its bin
// directory) and the built archive as <bin>/kxa_core/kx_agent.kxe.
class StagedAgent {
 public:
  StagedAgent() : m_dir("sample_app") {
    fs::create_directories(fs::path(bin()) / "kxa_core");
    fs::create_symlink(KX_AGENT_PROGRAM, exe());
    fs::copy_file(SAMPLE_APP_ARCHIVE, bin() + "/kxa_core/kx_agent.kxe");
  }
  std::string bin() const { return m_dir.path(); }
  std::string exe() const { return bin() + "/kx_agent"; }
  std::string lib() const { return bin() + "/lib"; }

  KxaTesting::ProcessResult Run(const std::vector<std::string>& args) const {
    KxaTesting::ProcessOptions options;
    options.workingDirectory = bin();
    // Nothing from outside may steer where Lua looks.
    options.unsetEnv = {"LUA_INIT",     "LUA_INIT_5_2", "LUA_PATH",
                        "LUA_PATH_5_2", "LUA_CPATH",    "LUA_CPATH_5_2"};
    KxaTesting::AddSanitizerOptions(options);
    return KxaTesting::RunProcess(exe(), args, options);
  }

 private:
  KxaTesting::TempDir m_dir;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value shown for name in the identity block ("  <name>   <value>"), or
// "<missing>" when there is no such line.
std::string Field(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind("  " + name + " ", 0) != 0) continue;
    const size_t value = line.find_first_not_of(' ', name.size() + 2);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "<missing>";
}

// Index of the first line containing text; -1 when none does.
int LineOf(const std::string& out, const std::string& text) {
  const std::vector<std::string> lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

TEST(AppSample, ShowsTheIdentityBetweenInitAndShutdown) {
  const StagedAgent agent;
  const KxaTesting::ProcessResult r = agent.Run({"--", "hello", "world"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(Field(r.out, "app.name"), "kx_agent");
  EXPECT_EQ(Field(r.out, "app.version"), "11.0.0.2580");
  EXPECT_EQ(Field(r.out, "app.path.bin"), agent.bin());
  EXPECT_EQ(Field(r.out, "app.path.lib"), agent.lib());
  EXPECT_EQ(Field(r.out, "app.path.zq"), agent.bin());
  EXPECT_EQ(Field(r.out, "app.path.work"), agent.bin() + "/work");
  EXPECT_EQ(Field(r.out, "app.path.ini"), agent.bin() + "/work/kx_agent.ini");
  EXPECT_EQ(Field(r.out, "app.trace"), "(not set)");
  EXPECT_NE(Field(r.out, "app.trace+"), "(not set)");
  EXPECT_EQ(Field(r.out, "app.background"), "no");
  EXPECT_EQ(Field(r.out, "app.mode.unittest"), "no");
  // The application was found in its core archive, which is all the search
  // path holds here.
  EXPECT_EQ(Field(r.out, "app.lua.zippath"), agent.bin() + "/kxa_core/kx_agent.kxe");
  EXPECT_EQ(Field(r.out, "app.plugins"), "<missing>");  // only the listed names are shown

  const int init = LineOf(r.out, "[kx_agent] init: kx_agent 11.0.0.2580");
  const int identity = LineOf(r.out, "Agent identity:");
  const int params = LineOf(r.out, "Script parameters (2): [1]=hello [2]=world");
  const int shutdown = LineOf(r.out, "[kx_agent] shutdown: main completed");
  ASSERT_GE(init, 0) << r.out;
  EXPECT_LT(init, identity) << r.out;
  EXPECT_LT(identity, params) << r.out;
  EXPECT_LT(params, shutdown) << r.out;
  EXPECT_GE(LineOf(r.out, "Update module: not installed"), 0) << r.out;
}

TEST(AppSample, ShowsTheScriptParametersAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string paramsLine;
    std::string unittest;
  };
  const Case cases[] = {
      {{}, "Script parameters (0): none", "no"},
      {{"--"}, "Script parameters (0): none", "no"},
      // Only the first "--" separates; a parameter may hold blanks.
      {{"--", "a b", "--"}, "Script parameters (2): [1]=a b [2]=--", "no"},
      {{"-U", "--", "x"}, "Script parameters (1): [1]=x", "yes"},
  };
  const StagedAgent agent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paramsLine + " / unittest " + c.unittest);
    const KxaTesting::ProcessResult r = agent.Run(c.args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(LineOf(r.out, c.paramsLine), 0) << r.out;
    EXPECT_EQ(Field(r.out, "app.mode.unittest"), c.unittest);
  }
}

TEST(AppSample, ShowsTheUpdateModuleWhenInstalled) {
  const StagedAgent agent;
  fs::create_directories(agent.lib());
  fs::create_symlink(UPDATE_MODULE, agent.lib() + "/update.so");
  const KxaTesting::ProcessResult r = agent.Run({"-t", "Appl"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(LineOf(r.out, "Update module: relay library "), 0) << r.out;
  EXPECT_EQ(Field(r.out, "app.trace"), "Appl");
}

TEST(AppSample, AnUpdateModuleThatFailsToLoadDoesNotStopTheRun) {
  const StagedAgent agent;
  fs::create_directories(agent.lib());
  ASSERT_TRUE(KxaTesting::WriteFile(agent.lib() + "/update.so", "not a shared object\n"));
  const KxaTesting::ProcessResult r = agent.Run({});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(LineOf(r.out, "Update module: cannot be loaded: "), 0) << r.out;
  EXPECT_GE(LineOf(r.out, "shutdown: main completed"), 0) << r.out;
}

// A publisher's day: the sample source signed with vurrelay-publish, served
// over HTTP by nginx, its key trusted in the relay's configuration folder, and
// the sample application copying from it ("-- copy URL REPOSITORY"). Without
// the key the copy is refused, with the relay's reason.
TEST(AppSample, CopiesFromASignedSourceServedOverHttp) {
  KXA_SKIP_UNLESS_NET_LAB();
  const StagedAgent agent;
  fs::create_directories(agent.lib());
  fs::create_symlink(UPDATE_MODULE, agent.lib() + "/update.so");
  const KxaTesting::TempDir scratch("sample_copy");
  const std::string source = scratch.path() + "/source";
  fs::copy(SAMPLE_SOURCE_DIR, source, fs::copy_options::recursive);
  const std::string key = scratch.path() + "/publisher.key";
  const KxaTesting::ProcessOptions plain;
  auto made = KxaTesting::RunProcess(OPENSSL_PROGRAM,
                                     {"genpkey", "-algorithm", "ed25519", "-out", key}, plain);
  ASSERT_TRUE(made.exited && made.exitCode == 0) << made.err;
  KxaTesting::ProcessOptions publishOptions;
  KxaTesting::AddSanitizerOptions(publishOptions);
  const auto published = KxaTesting::RunProcess(PUBLISH_PROGRAM, {source, key}, publishOptions);
  ASSERT_TRUE(published.exited && published.exitCode == 0) << published.err;
  const std::string trusting = scratch.path() + "/trusting";
  const std::string empty = scratch.path() + "/empty";
  fs::create_directories(trusting + "/keys");
  fs::create_directories(empty);
  made = KxaTesting::RunProcess(
      OPENSSL_PROGRAM, {"pkey", "-in", key, "-pubout", "-out", trusting + "/keys/publisher.pem"},
      plain);
  ASSERT_TRUE(made.exited && made.exitCode == 0) << made.err;

  KxaTesting::NetLab lab(source);
  const struct {
    std::string config;
    int status;
    std::string expected;  // on standard output, or standard error when refused
  } cases[] = {
      {trusting, 0, "copy from " + lab.HttpUrl("") + ": success"},
      {empty, 1, "catalog.txt lacks a valid signature by a trusted key"},
  };
  for (const auto& c : cases) {
    const std::string repository = scratch.path() + "/repo-" + std::to_string(c.status);
    KxaTesting::ProcessOptions options;
    options.workingDirectory = agent.bin();
    options.setEnv["VURRELAY_CONFIG_DIR"] = c.config;
    KxaTesting::AddSanitizerOptions(options);
    const auto r =
        KxaTesting::RunProcess(agent.exe(), {"--", "copy", lab.HttpUrl(""), repository}, options);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
    EXPECT_GE(LineOf(c.status == 0 ? r.out : r.err, c.expected), 0) << r.out << r.err;
    EXPECT_GE(LineOf(r.out, "shutdown: main completed"), c.status == 0 ? 0 : -1) << r.out;
    const bool copied = fs::exists(repository + "/packages/tolvane.zip");
    EXPECT_EQ(copied, c.status == 0) << r.out;
    if (c.status == 0) {
      EXPECT_GE(LineOf(r.out, "copied tolvane.zip"), 0) << r.out;
    }
  }
}

// The built archive, searched by the domain's loader as the agent will search
// kxa_core/kx_agent.kxe: both modules come from it and the application runs.
TEST(AppSample, TheArchiveHoldsTheApplication) {
  wxInitializer init;
  ASSERT_TRUE(init.IsOk());
  KxaCore::DomPtr dom(KxaCore::CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.name", "kx_agent");
  dom->Set("app.version", "11.0.0.2580");
  dom->Set("app.lua.zippath", SAMPLE_APP_ARCHIVE);

  KxaCore::CLuaInterpreter lua("kx_agent.lua", KxaCore::CLuaInterpreter::kStandardLibraries);
  lua_State* L = lua.L();
  ASSERT_NE(L, nullptr);
  // No <bin> templates: only the archive (and Lua's defaults) can answer.
  ASSERT_EQ(lua.SetPackagePaths("", "", ""), 0);
  KxaCore::PushDomObject(L, dom.get());
  lua_setglobal(L, "dom");
  lua_createtable(L, 1, 1);
  lua_pushstring(L, "kx_agent");
  lua_rawseti(L, -2, 0);
  lua_pushstring(L, "p1");
  lua_rawseti(L, -2, 1);
  lua_setglobal(L, "arg");
  dom->RegisterLoader(L);

  wxStringInputStream in(
      "local m = require('kx_agent')\n"
      "local s = m.init() + m.main() + m.shutdown()\n"
      "return s .. ' ' .. debug.getinfo(m.init, 'S').source .. ' ' ..\n"
      "       debug.getinfo(require('sample.identity').show, 'S').source");
  wxMemoryOutputStream out;
  ASSERT_EQ(lua.RunScript(in, 0, 1, "archive_test", out), 0) << lua.GetErrorInfo().utf8_str();
  const std::string result = lua_tostring(L, -1);
  lua_pop(L, 1);
  const std::string archive = SAMPLE_APP_ARCHIVE;
  EXPECT_EQ(result, "0 @" + archive + ":kx_agent.lua @" + archive + ":sample/identity.lua");

  std::string printed(out.GetLength(), '\0');
  out.CopyTo(printed.data(), printed.size());
  EXPECT_GE(LineOf(printed, "Script parameters (1): [1]=p1"), 0) << printed;
  EXPECT_EQ(Field(printed, "app.version"), "11.0.0.2580");
  EXPECT_TRUE(dom->IsSet("sample.main.done"));
}

}  // namespace
