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

#include "RelayFixture.h"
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
    WriteFile(source / "morl.zip", std::string(5000, 'm'));
    WriteFile(source / "catalog.txt", ProductLine(kProduct) + ComponentLine(kMorl, "morl.zip"));
    // A folder of root's that the attacker wants written into.
    WriteFile(victim / "victim_package_1.zip", "root's package");
    chmod(base.path().c_str(), 0755);
    MakeAttackerDir(repo);
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(0, symlink(target.c_str(), (repo + "/" + name).c_str()));
    GiveToAttacker(repo + "/" + name);
  }
  VURRELAY_Status Copy(VURRELAY_Context context) {
    const std::wstring url = W(source.path());
    VURRELAY_Source sources[] = {Source(url)};
    VURRELAY_Product request = Request(Entity(1, 256));
    Information info;
    return VURRELAY_Duplicate(context, &request, 1, sources, 1, info.out());
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ(std::vector<std::string>{"victim_package_1.zip"}, List(victim.path()));
    EXPECT_EQ("root's package", ReadFile(victim / "victim_package_1.zip"));
  }

  TempDir source, victim, base;
  const std::string repo = base / "repo";
};

TEST_F(RepositoryAttack, PackagesFolderThatIsALinkIsNotWrittenInto) {
  Link(victim.path(), "packages");
  Context context(repo);
  const VURRELAY_Status status = Copy(context.get());
  EXPECT_EQ(VURRELAY_STATUS_NOT_A_REPOSITORY, status);
  ExpectVictimUntouched();
}

// The attacker flips its real "packages" folder with a link to root's folder
// thousands of times while root copies again and again.
TEST_F(RepositoryAttack, PackagesFolderSwappedForALinkDuringTheCopyIsNotWrittenInto) {
  ASSERT_EQ(0, mkdir((repo + "/packages").c_str(), 0755));
  GiveToAttacker(repo + "/packages");
  Link(victim.path(), "decoy");
  Flipper flipper({"exchange", repo + "/packages", repo + "/decoy", "60"});
  Context context(repo);
  int copied = 0;
  for (int round = 0; round < 300; ++round) {
    // Each copy replaces the package: a changed source makes it copy again.
    WriteFile(source / "morl.zip", std::string(5000 + round, 'm'));
    if (Copy(context.get()) > 0) ++copied;
  }
  flipper.Stop();
  ExpectVictimUntouched();
  std::printf("[ figures ] %d of 300 copies went through\n", copied);
}

// "server.ini" and "catalog.txt" planted as links to root's files: the copy
// replaces the links and leaves their targets as they were.
TEST_F(RepositoryAttack, RepositoryFilesThatAreLinksAreReplacedNotFollowed) {
  WriteFile(victim / "config.ini", "root's settings");
  Link(victim / "config.ini", "server.ini");
  Context context(repo);
  EXPECT_GT(Copy(context.get()), 0);
  EXPECT_EQ("root's settings", ReadFile(victim / "config.ini"));
  struct stat st {};
  ASSERT_EQ(0, lstat((repo + "/server.ini").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(std::string(5000, 'm'), ReadFile(repo + "/packages/morl.zip"));
}

// Extraction reads the package it found inside the repository, not whatever
// the attacker's link in its place leads to: first a link planted before the
// call, then the package flipped with such a link during the calls.
TEST_F(RepositoryAttack, ExportNeverReadsAPackageThroughALink) {
  TempDir vault, out;
  chmod(vault.path().c_str(), 0700);
  MakeZip(vault / "secret.zip", {{"secret.txt", "root-only secret: 51c2"}});
  chmod((vault / "secret.zip").c_str(), 0600);
  WriteFile(repo + "/catalog.txt", ProductLine(kProduct) + ComponentLine(kMorl, "packages/morl.zip"));
  GiveToAttacker(repo + "/catalog.txt");
  ASSERT_EQ(0, mkdir((repo + "/packages").c_str(), 0755));
  GiveToAttacker(repo + "/packages");
  Link(vault / "secret.zip", "packages/morl.zip");
  Context context(repo);
  const std::wstring destination = W(out / "x");
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND,
            VURRELAY_ExportComponent(context.get(), destination.c_str(), kMorl));
  EXPECT_FALSE(Exists(out / "x/secret.txt"));

  ASSERT_EQ(0, rename((repo + "/packages/morl.zip").c_str(), (repo + "/packages/decoy").c_str()));
  MakeZip(repo + "/packages/morl.zip", {{"harmless.txt", "harmless"}});
  GiveToAttacker(repo + "/packages/morl.zip");
  Flipper flipper({"exchange", repo + "/packages/morl.zip", repo + "/packages/decoy", "60"});
  int extracted = 0;
  for (int round = 0; round < 300; ++round) {
    if (VURRELAY_ExportComponent(context.get(), destination.c_str(), kMorl) > 0) ++extracted;
    ASSERT_FALSE(Exists(out / "x/secret.txt")) << "round " << round;
  }
  flipper.Stop();
  std::printf("[ figures ] %d of 300 extractions went through\n", extracted);
}

}  // namespace
