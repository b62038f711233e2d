// removeur and the clean-up after a copy, in a repository folder a local
// attacker (uid 65534) controls (one below a folder of the attacker's, which it
// can replace at will): links it planted for "server.ini" or "packages" never
// make root rewrite or delete root's files. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "empty_relay_config.h"
#include "lua_api.h"
#include "testing/attacker.h"
#include "testing/temp_dir.h"

namespace {

// The verdicts below must not depend on the host's /etc/vurrelay.
::testing::Environment* const kEmptyRelayConfig =
    ::testing::AddGlobalTestEnvironment(new relaytest::EmptyRelayConfig);

using KxaTesting::GiveToAttacker;
using KxaTesting::MakeAttackerDir;
using KxaTesting::ReadFile;
using KxaTesting::TempDir;
using KxaTesting::WriteFile;

const char kEmptyServerIni[] = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";

// Runs the chunk in a fresh state with the module as `update` and the paths
// as globals; the chunk's first result as text.
std::string RunLua(const std::string& chunk, const std::string& repo, const std::string& source) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushstring(L, repo.c_str());
  lua_setglobal(L, "repo");
  lua_pushstring(L, source.c_str());
  lua_setglobal(L, "source");
  const std::string script = std::string("package.cpath = '") + UPDATE_MODULE_DIR +
                             "/?.so'\nupdate = require('update')\n" + chunk;
  std::string result;
  if (luaL_dostring(L, script.c_str()) != LUA_OK)
    result = std::string("error: ") + lua_tostring(L, -1);
  else
    result = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "nil";
  lua_close(L);
  return result;
}

std::vector<std::string> Names(const std::string& folder) { return KxaTesting::ListDir(folder); }

class RemoveurAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    KXA_SKIP_UNLESS_ATTACKER();
    WriteFile(m_victim / "victim_package_1.zip", "root's package");
    WriteFile(m_victim / "config.ini", "root's settings");
    WriteFile(m_source / "morl_english_1.zip", "morl");
    WriteFile(m_source / "catalog.txt",
              "product 1 256 1 -1 -1 -1 1 0 0 0\n"
              "component 3 4 1 -1 -1 -1 1 0 0 0 morl_english_1.zip\n");
    chmod(m_base.path().c_str(), 0755);
    MakeAttackerDir(m_repo);
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(0, symlink(target.c_str(), (m_repo + "/" + name).c_str()));
    GiveToAttacker(m_repo + "/" + name);
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ((std::vector<std::string>{"config.ini", "victim_package_1.zip"}),
              Names(m_victim.path()));
    EXPECT_EQ("root's package", ReadFile(m_victim / "victim_package_1.zip"));
    EXPECT_EQ("root's settings", ReadFile(m_victim / "config.ini"));
  }
  TempDir m_victim, m_source, m_base;
  const std::string m_repo = m_base / "repo";
};

TEST_F(RemoveurAttack, ServerIniThatIsALinkIsReplacedNotFollowed) {
  Link(m_victim / "config.ini", "server.ini");
  EXPECT_EQ("true", RunLua("return tostring(update.removeur(repo))", m_repo, m_source.path()));
  ExpectVictimUntouched();
  struct stat st {};
  ASSERT_EQ(0, lstat((m_repo + "/server.ini").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kEmptyServerIni, ReadFile(m_repo + "/server.ini"));
}

TEST_F(RemoveurAttack, PackagesFolderThatIsALinkIsNotEmptied) {
  WriteFile(m_repo + "/server.ini", "[PATTERN]\n");
  GiveToAttacker(m_repo + "/server.ini");
  Link(m_victim.path(), "packages");
  EXPECT_EQ(m_repo + " is not a repository",
            RunLua("return select(2, update.removeur(repo))", m_repo, m_source.path()));
  ExpectVictimUntouched();
}

// everything clears the repository after its copy unless ur is true.
TEST_F(RemoveurAttack, CopyAndCleanUpLeaveALinkedPackagesFolderAlone) {
  WriteFile(m_repo + "/server.ini", "[PATTERN]\n");
  GiveToAttacker(m_repo + "/server.ini");
  Link(m_victim.path(), "packages");
  EXPECT_EQ("not a repository",
            RunLua("return select(3, update.everything(repo, 'c1t256', source))", m_repo,
                   m_source.path()));
  ExpectVictimUntouched();
}

}  // namespace
