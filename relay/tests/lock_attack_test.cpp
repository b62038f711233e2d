// The repository lock against a local attacker (uid 65534) and against
// holders that die: nothing another user can hold, and no holder killed
// with SIGKILL, makes a relay call wait; a live holder makes it wait no
// longer than the limit. Needs root for the attacker's part; skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "relay_fixture.h"
#include "testing/attacker.h"

using namespace relaytest;
using KxaTesting::AttackerCommand;
using KxaTesting::Process;

namespace {

const VURRELAY_EntityItem kProduct = Entity(1, 256, 1);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 0, 0, 0);
const VURRELAY_EntityItem kEngine = Entity(2, 16, 1, -1, -1, -1, 1, 0, 0, 0);
const char kSemaphoreFile[] = "/dev/shm/sem.vurrelay";

void MakeSource(const TempDir& source) {
  WriteFile(source / "morl.zip", std::string(1000, 'm'));
  WriteFile(source / "engine.zip", std::string(1000, 'e'));
  WriteFile(source / "catalog.txt", ProductLine(kProduct) + ComponentLine(kMorl, "morl.zip") +
                                        ComponentLine(kEngine, "engine.zip"));
}

class LockAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSource(m_source);
    // A repository as the relay makes one: others may look in.
    chmod(m_repo.path().c_str(), 0755);
  }
  // A copy into repo, with the full 60 s limit, returns and succeeds.
  void ExpectCopyGoesThrough(const std::string& repository) {
    VURRELAY_Status status = 0;
    ASSERT_TRUE(CopyInChild(repository, m_source.path(), Entity(1, 256), -1, &status))
        << "the copy hung";
    EXPECT_GT(status, 0) << StatusText(status);
    EXPECT_EQ(std::string(1000, 'm'), ReadFile(repository + "/packages/morl.zip"));
  }
  TempDir m_source, m_repo;
};

TEST_F(LockAttack, AttackerFlockOnTheRepositoryFolderHoldsUpNothing) {
  KXA_SKIP_UNLESS_ATTACKER();
  Process holder("/usr/bin/setpriv",
                 AttackerCommand("/usr/bin/flock", {"--exclusive", m_repo.path(), "sh", "-c",
                                                    "echo ready; exec sleep 60"}));
  ASSERT_TRUE(holder.WaitForOutput("ready", 10000)) << "the attacker could not lock the folder";
  ExpectCopyGoesThrough(m_repo.path());
}

TEST_F(LockAttack, AttackerSemaphoreWithCountZeroHoldsUpNothing) {
  KXA_SKIP_UNLESS_ATTACKER();
  unlink(kSemaphoreFile);
  // 32 zero bytes are a POSIX semaphore with the count 0 that nobody posts.
  const auto made = KxaTesting::RunAsAttacker(
      "/bin/sh", {"-c", std::string("head -c 32 /dev/zero > ") + kSemaphoreFile});
  ASSERT_TRUE(made.exited && made.exitCode == 0) << made.err;
  ExpectCopyGoesThrough(m_repo.path());
  unlink(kSemaphoreFile);
}

TEST_F(LockAttack, HolderKilledWithSigkillHoldsUpNothing) {
  {
    RepositoryHolder holder(m_repo.path(), m_source.path(), Entity(1, 256));
    ASSERT_TRUE(holder.Holding());
    holder.Kill();
  }
  ExpectCopyGoesThrough(m_repo.path());
}

TEST_F(LockAttack, LiveHolderMakesACallFailAsInUseAfterTheLimit) {
  RepositoryHolder holder(m_repo.path(), m_source.path(), Entity(1, 256));
  ASSERT_TRUE(holder.Holding());
  VURRELAY_Status status = 0;
  ASSERT_TRUE(CopyInChild(m_repo.path(), m_source.path(), Entity(1, 256), 300, &status))
      << "the copy hung";
  EXPECT_EQ(VURRELAY_STATUS_REPOSITORY_BUSY, status);
  EXPECT_EQ("repository in use", StatusText(status));
  EXPECT_TRUE(holder.Release());
  ExpectCopyGoesThrough(m_repo.path());
}

TEST_F(LockAttack, TwoRepositoriesDoNotWaitForEachOther) {
  TempDir other;
  RepositoryHolder holder(m_repo.path(), m_source.path(), Entity(1, 256));
  ASSERT_TRUE(holder.Holding());
  ExpectCopyGoesThrough(other.path());
  EXPECT_TRUE(holder.Release());
}

// The lock file is the repository owner's alone: no other user can open it
// to hold it.
TEST_F(LockAttack, LockFileIsClosedToOtherUsers) {
  ExpectCopyGoesThrough(m_repo.path());
  struct stat st {};
  ASSERT_EQ(0, lstat((m_repo / ".vurrelay.lock").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

}  // namespace
