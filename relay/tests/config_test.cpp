// The configuration folder counts only when it, "keys/" and the key files are
// owned by root (or the relay's user) and writable by neither group nor
// others, judged on what was opened: otherwise it is ignored with a warning
// and an unsigned source is accepted as with no keys at all. A folder that
// counted would make its key trusted and refuse that unsigned source.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/attacker.h"
#include "trust_fixture.h"

namespace relaytest {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : m_key(MakeKeyPair(m_dir.path(), "key")) { MakeSource(m_dir / "plain", "plain"); }

  // Lists the unsigned source with the configuration folder at config.
  VURRELAY_Status ListPlain(const std::string& config, std::string* err) {
    ConfigDirectory env(config);
    Context context(m_dir / "repo");
    const std::wstring url = W(m_dir / "plain");
    const VURRELAY_Source record = Source(url);
    const VURRELAY_Product request = Request(SourceProduct());
    Information info;
    StderrCapture capture;
    const VURRELAY_Status status =
        VURRELAY_GetInformation(context.get(), &request, 1, &record, 1, info.out());
    *err = capture.Stop();
    return status;
  }

  // A good configuration folder trusting m_key, spoiled by spoil.
  void Check(const std::string& what, const std::function<void(const std::string&)>& spoil,
             const std::string& ignored) {
    SCOPED_TRACE(what);
    const std::string config = m_dir / ("config" + std::to_string(++m_count));
    MakeConfig(config, {m_key});
    spoil(config);
    std::string err;
    EXPECT_EQ(VURRELAY_STATUS_SUCCESS, ListPlain(config, &err));
    EXPECT_NE(std::string::npos, err.find("vurrelay: ignoring " + config + ignored)) << err;
  }

  TempDir m_dir;
  KeyPair m_key;
  int m_count = 0;
};

TEST_F(ConfigTest, TrustedFolderMakesItsKeysCount) {
  MakeConfig(m_dir / "config", {m_key});
  std::string err;
  EXPECT_EQ(VURRELAY_STATUS_UNSIGNED_CATALOG, ListPlain(m_dir / "config", &err));
  // The folder the variable names may be reached through a link.
  ASSERT_EQ(0, symlink((m_dir / "config").c_str(), (m_dir / "link").c_str()));
  EXPECT_EQ(VURRELAY_STATUS_UNSIGNED_CATALOG, ListPlain(m_dir / "link", &err));
  EXPECT_EQ(std::string::npos, err.find("ignoring")) << err;
}

TEST_F(ConfigTest, FolderWritableByOthersIsIgnored) {
  Check(
      "folder writable by others", [](const std::string& c) { chmod(c.c_str(), 0757); }, ":");
  Check(
      "folder writable by the group", [](const std::string& c) { chmod(c.c_str(), 0775); }, ":");
  Check(
      "keys writable by others", [](const std::string& c) { chmod((c + "/keys").c_str(), 0777); },
      "/keys:");
  Check(
      "key file writable by the group",
      [](const std::string& c) { chmod((c + "/keys/k0.pem").c_str(), 0664); }, "/keys/k0.pem:");
  Check(
      "key file writable by others",
      [](const std::string& c) { chmod((c + "/keys/k0.pem").c_str(), 0646); }, "/keys/k0.pem:");
  // A link in keys/ is never followed, wherever it leads.
  Check(
      "key file a link",
      [this](const std::string& c) {
        unlink((c + "/keys/k0.pem").c_str());
        symlink(m_key.publicPath.c_str(), (c + "/keys/k0.pem").c_str());
      },
      "/keys/k0.pem:");
  Check(
      "keys a link",
      [this](const std::string& c) {
        MakeConfig(c + "_real", {m_key});
        KxaTesting::RunProcess("/bin/rm", {"-rf", c + "/keys"});
        symlink((c + "_real/keys").c_str(), (c + "/keys").c_str());
      },
      "/keys:");
}

TEST_F(ConfigTest, FolderOwnedByAnotherUserIsIgnored) {
  KXA_SKIP_UNLESS_ATTACKER();
  Check(
      "folder owned by another user", [](const std::string& c) { KxaTesting::GiveToAttacker(c); },
      ":");
  Check(
      "keys owned by another user",
      [](const std::string& c) { KxaTesting::GiveToAttacker(c + "/keys"); }, "/keys:");
  Check(
      "key file owned by another user",
      [](const std::string& c) { KxaTesting::GiveToAttacker(c + "/keys/k0.pem"); },
      "/keys/k0.pem:");
}

}  // namespace
}  // namespace relaytest
