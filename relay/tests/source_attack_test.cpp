// A source folder owned by a local attacker (uid 65534): a package path from its
// catalogue that leads out of the folder, through a link however it is
// swapped, or to anything but a regular file, is refused and nothing of it
// reaches the repository. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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
const std::string kSecret = "root-only secret: 7f3a9c";

// A root-only folder holding a root-only file, and a folder of the attacker's
// that offers one component.
class SourceAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    KXA_SKIP_UNLESS_ATTACKER();
    chmod(m_vault.path().c_str(), 0700);
    WriteFile(m_vault / "secret.zip", kSecret);
    chmod((m_vault / "secret.zip").c_str(), 0600);
    chmod(m_base.path().c_str(), 0755);
    MakeAttackerDir(m_source);
  }

  // Writes the attacker's catalogue naming `package` and hands it over.
  void Offer(const std::string& package) {
    WriteFile(m_source + "/catalog.txt", ProductLine(kProduct) + ComponentLine(kMorl, package));
    GiveToAttacker(m_source + "/catalog.txt");
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(0, symlink(target.c_str(), (m_source + "/" + name).c_str()));
    GiveToAttacker(m_source + "/" + name);
  }
  // No file of the repository holds the secret.
  void ExpectSecretNowhere() {
    for (const std::string& folder : {m_repo.path(), m_repo / "packages"})
      for (const std::string& name : List(folder))
        EXPECT_EQ(std::string::npos, ReadFile(folder + "/" + name).find(kSecret)) << name;
  }

  TempDir m_vault, m_base, m_repo;
  const std::string m_source = m_base / "source";
};

TEST_F(SourceAttack, PackageLeadingOutOfTheSourceIsRefused) {
  const struct {
    const char* what;
    std::string package;
    std::function<void()> plant;
  } cases[] = {
      {"package is a link to a root-only file", "pkg.zip",
       [&] { Link(m_vault / "secret.zip", "pkg.zip"); }},
      {"relative link climbing out", "up.zip",
       [&] { Link("../../" + m_vault.path().substr(1) + "/secret.zip", "up.zip"); }},
      {"path through a linked subfolder", "sub/secret.zip", [&] { Link(m_vault.path(), "sub"); }},
      {"package is a FIFO", "fifo.zip",
       [&] {
         ASSERT_EQ(0, mkfifo((m_source + "/fifo.zip").c_str(), 0644));
         GiveToAttacker(m_source + "/fifo.zip");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    Offer(c.package);
    VURRELAY_Status status = 0;
    ASSERT_TRUE(CopyInChild(m_repo.path(), m_source, Entity(1, 256), -1, &status))
        << "the copy hung";
    EXPECT_EQ(VURRELAY_STATUS_UNSAFE_SOURCE, status);
    EXPECT_EQ("source file leaves the source or is not a regular file", StatusText(status));
    EXPECT_EQ(std::vector<std::string>{}, List(m_repo / "packages"));
    ExpectSecretNowhere();
  }
}

// The attacker flips its package with a link to the secret thousands of times
// while root copies again and again: every copy is the harmless package or
// refused, and the secret never lands.
TEST_F(SourceAttack, PackageSwappedForALinkDuringTheCopyIsRefused) {
  WriteFile(m_source + "/pkg.zip", "harmless package");
  GiveToAttacker(m_source + "/pkg.zip");
  Link(m_vault / "secret.zip", "decoy");
  Offer("pkg.zip");
  Flipper flipper({"exchange", m_source + "/pkg.zip", m_source + "/decoy", "60"});
  int copied = 0, refused = 0;
  Context context(m_repo.path());
  const std::wstring url = W(m_source);
  for (int round = 0; round < 400; ++round) {
    VURRELAY_Source sources[] = {Source(url)};
    VURRELAY_Product request = Request(Entity(1, 256));
    Information info;
    const VURRELAY_Status status =
        VURRELAY_Duplicate(context.get(), &request, 1, sources, 1, info.out());
    if (status > 0)
      ++copied;
    else if (status == VURRELAY_STATUS_UNSAFE_SOURCE)
      ++refused;
    else
      ADD_FAILURE() << "status " << status << " in round " << round;
    const std::string landed = ReadFile(m_repo / "packages/pkg.zip");
    ASSERT_EQ(std::string::npos, landed.find(kSecret)) << "round " << round;
  }
  flipper.Stop();
  ExpectSecretNowhere();
  std::printf("[ figures ] %d copies, %d refusals\n", copied, refused);
}

// A catalogue that is a link to a root-only catalogue: listing it would show
// what that file holds.
TEST_F(SourceAttack, CatalogueLeadingOutOfTheSourceIsRefused) {
  WriteFile(m_vault / "catalog.txt", ProductLine(Entity(1, 256, 1, -1, -1, -1, 4242, 0, 0, 0)));
  chmod((m_vault / "catalog.txt").c_str(), 0600);
  Link(m_vault / "catalog.txt", "catalog.txt");
  Context context(m_repo.path());
  const std::wstring url = W(m_source);
  VURRELAY_Source sources[] = {Source(url)};
  VURRELAY_Product request = Request(Entity(1, 256));
  Information info;
  EXPECT_EQ(VURRELAY_STATUS_UNSAFE_SOURCE,
            VURRELAY_GetInformation(context.get(), &request, 1, sources, 1, info.out()));
  EXPECT_EQ(nullptr, info.get());
}

// A link that stays inside an attacker's source is the attacker's own file: it
// is copied as before.
TEST_F(SourceAttack, LinkInsideTheSourceStillCopies) {
  WriteFile(m_source + "/real.zip", "package data");
  GiveToAttacker(m_source + "/real.zip");
  Link("real.zip", "pkg.zip");
  Offer("pkg.zip");
  VURRELAY_Status status = 0;
  ASSERT_TRUE(CopyInChild(m_repo.path(), m_source, Entity(1, 256), -1, &status));
  EXPECT_GT(status, 0);
  EXPECT_EQ("package data", ReadFile(m_repo / "packages/pkg.zip"));
}

}  // namespace
