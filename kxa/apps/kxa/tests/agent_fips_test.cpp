// FIPS mode of the built kx_agent program, run as a black box.
//
// Each run gets a scratch bin directory (AgentBin): a link "kx_agent" to the
// program, the application module beside it (found through <bin>/?.lua), a
// Lua C module "fipsprobe" that reports the crypto library's default
// properties from inside the agent, and <bin>/work/kx_agent.ini. OpenSSL looks for the FIPS
// provider as fips.so in $OPENSSL_MODULES (or its built-in module directory,
// which on Debian holds none); the refusal cases point it at stand-in
// providers built beside this test.
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

const char kVersion[] = "11.0.0.2580";
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// init and main say that they ran; main reports what the crypto library looks
// like from inside the agent and returns 7, the run's status.
const char kAppModule[] = R"lua(
local M = {}
function M.init()
  print("app init")
  return 0
end
function M.main()
  local probe = require("fipsprobe")
  print("fips_enabled=" .. tostring(probe.fips_enabled()))
  print("sha256=" .. tostring(probe.sha256("abc")))
  print("engines=" .. tostring(os.getenv("OPENSSL_ENGINES")))
  print("app main")
  return 7
end
function M.shutdown()
  print("app shutdown")
  return 0
end
return M
)lua";

using AgentTest::LogLine;

// An AgentBin with the module above, the probe module beside it and the
// OpenSSL environment under the test's control.
class FipsBin {
 public:
  explicit FipsBin(const std::string& name = "kx_agent") : m_agent(name), m_name(name) {
    if (symlink(KXA_FIPS_PROBE_MODULE, (bin() + "/fipsprobe.so").c_str()) != 0)
      ADD_FAILURE() << "probe link";
    m_agent.WriteModule(name, kAppModule);
  }

  const std::string& bin() const { return m_agent.bin(); }

  void WriteIni(const std::string& text) const { m_agent.WriteIni(text); }

  // modulesDir: $OPENSSL_MODULES for the run; none keeps OpenSSL's own.
  // confFile: $OPENSSL_CONF for the run; none keeps the system's.
  KxaTesting::ProcessResult Run(const std::vector<std::string>& args,
                                const std::optional<std::string>& modulesDir = std::nullopt,
                                const std::optional<std::string>& confFile = std::nullopt) const {
    KxaTesting::ProcessOptions options;
    options.unsetEnv = {"OPENSSL_MODULES", "OPENSSL_CONF"};
    if (modulesDir) options.setEnv["OPENSSL_MODULES"] = *modulesDir;
    if (confFile) options.setEnv["OPENSSL_CONF"] = *confFile;
    options.timeoutMs = 30000;
    return m_agent.Run(args, options);
  }

  std::vector<LogLine> Log() const { return m_agent.ReadLog(m_name); }

 private:
  AgentTest::AgentBin m_agent;
  std::string m_name;
};

std::string Describe(const KxaTesting::ProcessResult& r, const std::vector<LogLine>& log) {
  std::string s = r.exited     ? "exit " + std::to_string(r.exitCode)
                  : r.signaled ? "signal " + std::to_string(r.signal)
                               : std::string("timed out");
  s += "\n--- stdout\n" + r.out + "--- stderr\n" + r.err + "--- log\n";
  for (const LogLine& l : log) s += l.level + " | " + l.text + "\n";
  return s;
}

// Index of the first line at level whose text starts with prefix, or -1.
int Find(const std::vector<LogLine>& log, const std::string& level, const std::string& prefix) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].level == level && log[i].text.compare(0, prefix.size(), prefix) == 0)
      return static_cast<int>(i);
  return -1;
}

int CountContaining(const std::vector<LogLine>& log, const std::string& part) {
  int n = 0;
  for (const LogLine& l : log) n += l.text.find(part) != std::string::npos;
  return n;
}

// "KXA <version> exiting. Run time was <days>d HH:MM:SS.mmm"
bool IsRunTimeLine(const std::string& text) {
  const std::string prefix = std::string("KXA ") + kVersion + " exiting. Run time was ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  const size_t daysStart = i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == daysStart) return false;
  const std::string rest = text.substr(i);  // "d HH:MM:SS.mmm"
  const char* shape = "d 00:00:00.000";
  if (rest.size() != strlen(shape)) return false;
  for (size_t k = 0; k < rest.size(); ++k) {
    const bool digit = isdigit(static_cast<unsigned char>(rest[k])) != 0;
    if (shape[k] == '0' ? !digit : rest[k] != shape[k]) return false;
  }
  return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What OpenSSL itself says when the "fips" provider is loaded with
// $OPENSSL_MODULES = modulesDir (none: unset): the reason text of the first
// queued error, "" when the provider loads.
std::string ProviderLoadReason(const std::optional<std::string>& modulesDir) {
  const char* old = std::getenv("OPENSSL_MODULES");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (modulesDir)
    setenv("OPENSSL_MODULES", modulesDir->c_str(), 1);
  else
    unsetenv("OPENSSL_MODULES");
  ERR_clear_error();
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* prov = ctx ? OSSL_PROVIDER_load(ctx, "fips") : nullptr;
  std::string reason;
  if (!prov) {
    const char* text = ERR_reason_error_string(ERR_peek_error());
    reason = text ? text : "(no reason text)";
  }
  ERR_clear_error();
  if (prov) OSSL_PROVIDER_unload(prov);
  OSSL_LIB_CTX_free(ctx);
  if (saved)
    setenv("OPENSSL_MODULES", saved->c_str(), 1);
  else
    unsetenv("OPENSSL_MODULES");
  return reason;
}

const char kWarning[] = "Tried to enter FIPS mode but failed: ";
const char kRefusal[] = "Failed to enter FIPS mode. Exiting.";

// A run that went on normally: init and main ran, main's status is the
// process status, and the crypto library still works without FIPS
// properties.
void ExpectNormalRun(const KxaTesting::ProcessResult& r, const std::vector<LogLine>& log,
                     const std::string& engines) {
  const std::string all = Describe(r, log);
  EXPECT_TRUE(r.exited && r.exitCode == 7) << all;
  EXPECT_NE(r.out.find("app init\n"), std::string::npos) << all;
  EXPECT_NE(r.out.find("app main\n"), std::string::npos) << all;
  EXPECT_NE(r.out.find("fips_enabled=false\n"), std::string::npos) << all;
  EXPECT_NE(r.out.find(std::string("sha256=") + kSha256Abc + "\n"), std::string::npos) << all;
  EXPECT_NE(r.out.find("engines=" + engines + "\n"), std::string::npos) << all;
  EXPECT_EQ(CountContaining(log, "FIPS mode is ON"), 0) << all;
  EXPECT_EQ(CountContaining(log, kRefusal), 0) << all;
  EXPECT_EQ(CountContaining(log, "exiting. Run time was"), 0) << all;
}

TEST(agent_fips_mode, OffWhenAbsentZeroOrEmpty) {
  const struct {
    const char* what;
    const char* ini;  // null: no INI file at all
  } cases[] = {
      {"no INI file", nullptr},
      {"INI without the key", "Trace=Appl\n"},
      {"FIPSMode=0", "FIPSMode=0\n"},
      {"FIPSMode= (empty)", "FIPSMode=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FipsBin bin;
    if (c.ini) bin.WriteIni(c.ini);
    const KxaTesting::ProcessResult r = bin.Run({"-t", "Appl"});
    const std::vector<LogLine> log = bin.Log();
    ExpectNormalRun(r, log, "nil");
    bool sawOff = false;
    for (const LogLine& l : log)
      sawOff = sawOff || (l.level == "Trace" && EndsWith(l.text, "FIPS mode is OFF"));
    EXPECT_TRUE(sawOff) << Describe(r, log);
    EXPECT_EQ(CountContaining(log, kWarning), 0) << Describe(r, log);
    EXPECT_EQ(CountContaining(log, "OPENSSL_ENGINES"), 0) << Describe(r, log);
  }
}

TEST(agent_fips_mode, RequestedWithoutProviderWarnsAndGoesOn) {
  KxaTesting::TempDir emptyModules("agent_fips_no_modules");
  struct Case {
    std::string what;
    std::string ini;
    std::optional<std::string> modulesDir;
  };
  std::vector<Case> cases = {
      {"FIPSMode=1, empty module directory", "FIPSMode=1\n", emptyModules.path()},
      {"FIPSMode=off requests it too", "FIPSMode=off\n", emptyModules.path()},
      {"FIPSMode=false requests it too", "FIPSMode=false\n", emptyModules.path()},
  };
  // OpenSSL's own module directory: Debian installs no FIPS provider there.
  if (ProviderLoadReason(std::nullopt).empty())
    std::cerr << "a FIPS provider is installed; its own module directory is not tested\n";
  else
    cases.push_back({"FIPSMode=1, OpenSSL's own module directory", "FIPSMode=1\n", std::nullopt});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reason = ProviderLoadReason(c.modulesDir);
    ASSERT_FALSE(reason.empty());
    FipsBin bin;
    bin.WriteIni(c.ini);
    const KxaTesting::ProcessResult r = bin.Run({"-t", "Appl"}, c.modulesDir);
    const std::vector<LogLine> log = bin.Log();
    const std::string all = Describe(r, log);
    ExpectNormalRun(r, log, bin.bin() + "/engines");

    const int engines = Find(log, "Info", "OPENSSL_ENGINES = ");
    ASSERT_GE(engines, 0) << all;
    EXPECT_EQ(log[engines].text, "OPENSSL_ENGINES = " + bin.bin() + "/engines") << all;
    const int warning = Find(log, "Warning", kWarning);
    ASSERT_GE(warning, 0) << all;
    EXPECT_LT(engines, warning) << all;
    EXPECT_EQ(CountContaining(log, kWarning), 1) << all;
    // OpenSSL's text for the first error it queued (the module not loading).
    const std::string text = log[warning].text.substr(sizeof kWarning - 1);
    EXPECT_NE(text.find(reason), std::string::npos) << "expected OpenSSL's \"" << reason << "\"\n"
                                                    << all;
    EXPECT_EQ(CountContaining(log, "FIPS mode is OFF"), 0) << all;
  }
}

// A run refused with $OPENSSL_MODULES = modulesDir: the warning with
// OpenSSL's text (initFails: the reason OpenSSL gives for that directory),
// the refusal, status 0, the application never started, and the run-time
// line of the framework's exit after the refusal.
void ExpectRefusedRun(const std::string& modulesDir, bool initFails) {
  FipsBin bin;
  bin.WriteIni("FIPSMode=1\n");
  const KxaTesting::ProcessResult r = bin.Run({"-t", "Appl"}, modulesDir);
  const std::vector<LogLine> log = bin.Log();
  const std::string all = Describe(r, log);

  EXPECT_TRUE(r.exited && r.exitCode == 0) << all;
  EXPECT_EQ(r.out.find("app init"), std::string::npos) << "the application must not start\n" << all;
  EXPECT_EQ(r.out.find("app main"), std::string::npos) << all;
  EXPECT_EQ(CountContaining(log, "FIPS mode is ON"), 0) << all;

  const int engines = Find(log, "Info", "OPENSSL_ENGINES = ");
  const int warning = Find(log, "Warning", kWarning);
  const int refusal = Find(log, "Error", kRefusal);
  int exiting = -1;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].level == "Info" && IsRunTimeLine(log[i].text)) exiting = static_cast<int>(i);
  ASSERT_GE(engines, 0) << all;
  EXPECT_EQ(log[engines].text, "OPENSSL_ENGINES = " + bin.bin() + "/engines") << all;
  ASSERT_GE(warning, 0) << all;
  ASSERT_GE(refusal, 0) << all;
  ASSERT_GE(exiting, 0) << "no run-time line\n" << all;
  EXPECT_EQ(log[refusal].text, kRefusal) << all;
  EXPECT_LT(engines, warning) << all;
  EXPECT_LT(warning, refusal) << all;
  EXPECT_LT(refusal, exiting) << all;
  EXPECT_EQ(CountContaining(log, kWarning), 1) << all;
  EXPECT_GT(log[warning].text.size(), sizeof kWarning - 1) << "no OpenSSL text\n" << all;
  if (initFails) {
    const std::string reason = ProviderLoadReason(modulesDir);
    EXPECT_NE(log[warning].text.find(reason), std::string::npos)
        << "expected OpenSSL's \"" << reason << "\"\n"
        << all;
  }
}

TEST(agent_fips_mode, ProviderWhoseInitialisationFailsIsRefused) {
  ExpectRefusedRun(KXA_FIPS_INIT_FAILS_DIR, true);
}

TEST(agent_fips_mode, ProviderWithoutAlgorithmsIsRefused) {
  ExpectRefusedRun(KXA_FIPS_NO_ALGORITHMS_DIR, false);
}

// A module file that is there but cannot be loaded is a broken FIPS install,
// not a system without FIPS support: the run must not go on without it.
TEST(agent_fips_mode, ModuleThatCannotBeLoadedIsRefused) {
  KxaTesting::TempDir modules("agent_fips_broken");
  ASSERT_TRUE(KxaTesting::WriteFile(modules / "fips.so", "not a shared library\n"));
  ExpectRefusedRun(modules.path(), false);
}

// The FIPS provider takes its settings from OpenSSL's configuration, which
// the agent does not read at start-up: it must read it before loading the
// provider. The stand-in initialises only when its section sets
// "stub-token"; past its initialisation it is refused for offering no
// algorithm, with another text than OpenSSL's initialisation failure.
TEST(agent_fips_mode, ProviderSettingsComeFromTheConfiguration) {
  FipsBin bin;
  bin.WriteIni("FIPSMode=1\n");
  const std::string withToken = bin.bin() + "/with_token.cnf";
  const std::string withoutToken = bin.bin() + "/without_token.cnf";
  const std::string head =
      "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
      "[provider_sect]\nfips = fips_sect\ndefault = default_sect\n[default_sect]\nactivate = 1\n"
      "[fips_sect]\n";
  ASSERT_TRUE(KxaTesting::WriteFile(withToken, head + "stub-token = present\n"));
  ASSERT_TRUE(KxaTesting::WriteFile(withoutToken, head));
  const std::string initFailure = ProviderLoadReason(std::string(KXA_FIPS_NEEDS_CONFIG_DIR));
  ASSERT_FALSE(initFailure.empty());

  struct Case {
    const std::string* conf;
    bool initialised;
  } cases[] = {{&withoutToken, false}, {&withToken, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.conf);
    ASSERT_TRUE(KxaTesting::WriteFile(bin.bin() + "/work/kx_agent.log", ""));
    const KxaTesting::ProcessResult r =
        bin.Run({}, std::string(KXA_FIPS_NEEDS_CONFIG_DIR), *c.conf);
    const std::vector<LogLine> log = bin.Log();
    const std::string all = Describe(r, log);
    EXPECT_TRUE(r.exited && r.exitCode == 0) << all;
    EXPECT_EQ(r.out.find("app init"), std::string::npos) << all;
    const int warning = Find(log, "Warning", kWarning);
    ASSERT_GE(warning, 0) << all;
    EXPECT_EQ(log[warning].text.find(initFailure) == std::string::npos, c.initialised)
        << "OpenSSL's initialisation failure is \"" << initFailure << "\"\n"
        << all;
    EXPECT_GE(Find(log, "Error", kRefusal), 0) << all;
  }
}

TEST(agent_fips_mode, RefusalUnderAnotherNameWritesNoRunTime) {
  // Only the agent proper (application name kx_agent) writes the exit line.
  FipsBin bin("other_app");
  bin.WriteIni("FIPSMode=1\n");
  const KxaTesting::ProcessResult r = bin.Run({}, std::string(KXA_FIPS_INIT_FAILS_DIR));
  const std::vector<LogLine> log = bin.Log();
  const std::string all = Describe(r, log);
  EXPECT_TRUE(r.exited && r.exitCode == 0) << all;
  EXPECT_EQ(r.out.find("app init"), std::string::npos) << all;
  EXPECT_GE(Find(log, "Error", kRefusal), 0) << all;
  EXPECT_EQ(CountContaining(log, "exiting. Run time was"), 0) << all;
}

}  // namespace
