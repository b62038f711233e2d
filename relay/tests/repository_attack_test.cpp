// A repository folder a local attacker (uid 65534) controls (say one below a
// folder of the attacker's, which it can replace at will): root's copy works
// inside it through descriptors and never writes through a link the attacker
// planted there, even one swapped in during the copy. Needs root; skipped
// otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "testing/attacker.h"

using namespace relaytest;
using KxaTesting::Flipper;
using KxaTesting::GiveToAttacker;
using KxaTesting::MakeAttackerDir;

namespace {

const VURRELAY_EntityItem kProduct = Entity(1, 256, 1);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 0, 0, 0);

class RepositoryAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    KXA_SKIP_UNLESS_ATTACKER();
    WriteFile(m_source / "morl.zip", std::string(5000, 'm'));
    WriteFile(m_source / "catalog.txt", ProductLine(kProduct) + ComponentLine(kMorl, "morl.zip"));
    // A folder of root's that the attacker wants written into.
    WriteFile(m_victim / "victim_package_1.zip", "root's package");
    chmod(m_base.path().c_str(), 0755);
    MakeAttackerDir(m_repo);
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(0, symlink(target.c_str(), (m_repo + "/" + name).c_str()));
    GiveToAttacker(m_repo + "/" + name);
  }
  VURRELAY_Status Copy(VURRELAY_Context context) {
    const std::wstring url = W(m_source.path());
    VURRELAY_Source sources[] = {Source(url)};
    VURRELAY_Product request = Request(Entity(1, 256));
    Information info;
    return VURRELAY_Duplicate(context, &request, 1, sources, 1, info.out());
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ(std::vector<std::string>{"victim_package_1.zip"}, List(m_victim.path()));
    EXPECT_EQ("root's package", ReadFile(m_victim / "victim_package_1.zip"));
  }

  TempDir m_source, m_victim, m_base;
  const std::string m_repo = m_base / "repo";
};

TEST_F(RepositoryAttack, PackagesFolderThatIsALinkIsNotWrittenInto) {
  Link(m_victim.path(), "packages");
  Context context(m_repo);
  const VURRELAY_Status status = Copy(context.get());
  EXPECT_EQ(VURRELAY_STATUS_NOT_A_REPOSITORY, status);
  ExpectVictimUntouched();
}

// The attacker flips its real "packages" folder with a link to root's folder
// thousands of times while root copies again and again.
TEST_F(RepositoryAttack, PackagesFolderSwappedForALinkDuringTheCopyIsNotWrittenInto) {
  ASSERT_EQ(0, mkdir((m_repo + "/packages").c_str(), 0755));
  GiveToAttacker(m_repo + "/packages");
  Link(m_victim.path(), "decoy");
  Flipper flipper({"exchange", m_repo + "/packages", m_repo + "/decoy", "60"});
  Context context(m_repo);
  int copied = 0;
  for (int round = 0; round < 300; ++round) {
    // Each copy replaces the package: a changed source makes it copy again.
    WriteFile(m_source / "morl.zip", std::string(5000 + round, 'm'));
    if (Copy(context.get()) > 0) ++copied;
  }
  flipper.Stop();
  ExpectVictimUntouched();
  std::printf("[ figures ] %d of 300 copies went through\n", copied);
}

// "server.ini" and "catalog.txt" planted as links to root's files: the copy
// replaces the links and leaves their targets as they were.
TEST_F(RepositoryAttack, RepositoryFilesThatAreLinksAreReplacedNotFollowed) {
  WriteFile(m_victim / "config.ini", "root's settings");
  Link(m_victim / "config.ini", "server.ini");
  Context context(m_repo);
  EXPECT_GT(Copy(context.get()), 0);
  EXPECT_EQ("root's settings", ReadFile(m_victim / "config.ini"));
  struct stat st {};
  ASSERT_EQ(0, lstat((m_repo + "/server.ini").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(std::string(5000, 'm'), ReadFile(m_repo + "/packages/morl.zip"));
}

// Extraction reads the package it found inside the repository, not whatever
// the attacker's link in its place leads to: first a link planted before the
// call, then the package flipped with such a link during the calls.
TEST_F(RepositoryAttack, ExportNeverReadsAPackageThroughALink) {
  TempDir vault, out;
  chmod(vault.path().c_str(), 0700);
  MakeZip(vault / "secret.zip", {{"secret.txt", "root-only secret: 51c2"}});
  chmod((vault / "secret.zip").c_str(), 0600);
  WriteFile(m_repo + "/catalog.txt",
            ProductLine(kProduct) + ComponentLine(kMorl, "packages/morl.zip"));
  GiveToAttacker(m_repo + "/catalog.txt");
  ASSERT_EQ(0, mkdir((m_repo + "/packages").c_str(), 0755));
  GiveToAttacker(m_repo + "/packages");
  Link(vault / "secret.zip", "packages/morl.zip");
  Context context(m_repo);
  const std::wstring destination = W(out / "x");
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND,
            VURRELAY_ExportComponent(context.get(), destination.c_str(), kMorl));
  EXPECT_FALSE(Exists(out / "x/secret.txt"));

  ASSERT_EQ(0,
            rename((m_repo + "/packages/morl.zip").c_str(), (m_repo + "/packages/decoy").c_str()));
  MakeZip(m_repo + "/packages/morl.zip", {{"harmless.txt", "harmless"}});
  GiveToAttacker(m_repo + "/packages/morl.zip");
  Flipper flipper({"exchange", m_repo + "/packages/morl.zip", m_repo + "/packages/decoy", "60"});
  int extracted = 0;
  for (int round = 0; round < 300; ++round) {
    if (VURRELAY_ExportComponent(context.get(), destination.c_str(), kMorl) > 0) ++extracted;
    ASSERT_FALSE(Exists(out / "x/secret.txt")) << "round " << round;
  }
  flipper.Stop();
  std::printf("[ figures ] %d of 300 extractions went through\n", extracted);
}

}  // namespace
