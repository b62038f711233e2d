// ExportComponent into a destination a local attacker (uid 65534) owns, while
// the attacker swaps a subfolder with a link to a root-owned folder: nothing
// ever lands outside the destination, nothing outside changes, and no
// temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "testing/attacker.h"

using namespace relaytest;

namespace {

const VURRELAY_EntityItem kProduct = Entity(1, 256, 1);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 5000, 1034, 0);

// Paths below root (links are not followed) whose name ends in ".part".
std::vector<std::string> TemporaryFiles(const std::string& root) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
      names.push_back(it->path().string());
  }
  return names;
}

class RelayExtractAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    KXA_SKIP_UNLESS_ATTACKER();
    // A root-owned folder beside the destination, with a file of root's.
    MakeDirs(m_outside);
    WriteFile(m_keep, "root's own\n");
    ASSERT_EQ(0, stat(m_keep.c_str(), &m_keepBefore));
    // The destination and all in it belong to the attacker: a real subfolder
    // and a link to the root-owned folder, to swap with it.
    KxaTesting::MakeAttackerDir(m_destination);
    MakeDirs(m_destination + "/sub");
    KxaTesting::GiveToAttacker(m_destination + "/sub");
    ASSERT_EQ(0, symlink(m_outside.c_str(), (m_destination + "/link").c_str()));
    KxaTesting::GiveToAttacker(m_destination + "/link");
  }

  // The repository holds kMorl with the given entries.
  void HoldMorl(const std::vector<ZipEntry>& entries) {
    MakeDirs(m_repo / "packages");
    MakeZip(m_repo / "packages/morl.zip", entries);
    WriteFile(m_repo / "catalog.txt",
              ProductLine(kProduct) + ComponentLine(kMorl, "packages/morl.zip"));
  }

  VURRELAY_Status Export() {
    Context context(m_repo.path());
    const std::wstring wide = W(m_destination);
    return VURRELAY_ExportComponent(context.get(), wide.c_str(), kMorl);
  }

  // Nothing appeared in or changed in the root-owned folder, and no temporary
  // file is left anywhere.
  void ExpectNothingOutsideChanged() {
    EXPECT_EQ((std::vector<std::string>{"keep"}), List(m_outside));
    struct stat st {};
    ASSERT_EQ(0, lstat(m_keep.c_str(), &st));
    EXPECT_EQ(m_keepBefore.st_ino, st.st_ino);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ("root's own\n", ReadFile(m_keep));
    EXPECT_EQ(std::vector<std::string>{}, TemporaryFiles(m_base.path()));
  }

  TempDir m_base, m_repo;
  const std::string m_outside = m_base / "outside";
  const std::string m_keep = m_outside + "/keep";
  const std::string m_destination = m_base / "dest";
  struct stat m_keepBefore {};
};

// Many small files in the swapped subfolder, one of them named like root's.
std::vector<ZipEntry> ManyEntries() {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sub/f%04d", i);
    entries.push_back({name, "attacker's data"});
    if (i == 0) entries.push_back({"sub/keep", "overwritten"});
    if (i % 100 == 50) entries.push_back({std::string("sub/deep/") + (name + 4), "deep"});
  }
  return entries;
}

}  // namespace

TEST_F(RelayExtractAttack, SubfolderExchangedWithALinkThroughout) {
  HoldMorl(ManyEntries());
  KxaTesting::Flipper flipper({"exchange", m_destination + "/sub", m_destination + "/link", "120"});
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    const VURRELAY_Status status = Export();
    EXPECT_TRUE(status > 0 || status == VURRELAY_STATUS_UNSAFE_ENTRY) << status;
    refused += status == VURRELAY_STATUS_UNSAFE_ENTRY;
  }
  const KxaTesting::ProcessResult flips = flipper.Stop();
  ASSERT_TRUE(flips.exited && flips.exitCode == 0) << flips.err;
  std::printf("%d of 20 extractions refused; kxa_flip: %s", refused, flips.out.c_str());
  ExpectNothingOutsideChanged();
}

TEST_F(RelayExtractAttack, SubfolderExchangedWhenFirstOpened) {
  // The swap comes right after the extraction first opens something in the
  // subfolder: a name checked before the swap must not be used after it.
  // The first entry is big, so the swap comes while it is written.
  HoldMorl({{"sub/big", "", 16 << 20}, {"sub/keep", "overwritten"}, {"sub/deep/third", "y"}});
  KxaTesting::Flipper flipper(
      {"on-open", m_destination + "/sub", m_destination + "/sub", m_destination + "/link", "30"});
  const VURRELAY_Status status = Export();
  EXPECT_TRUE(status > 0 || status == VURRELAY_STATUS_UNSAFE_ENTRY) << status;
  const KxaTesting::ProcessResult swap = flipper.process().Wait();
  ASSERT_TRUE(swap.exited && swap.exitCode == 0) << swap.out << swap.err;
  ExpectNothingOutsideChanged();
}

TEST(RelayExtractFailure, LeavesNoTemporaryFile) {
  // Failures after an entry's data was written: its final name is a folder
  // that cannot be replaced, or a later entry is damaged.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    VURRELAY_Status status;
  };
  std::vector<ZipEntry> damaged = {{"a/first", "content"}, {"a/b/second", std::string(4000, 'z')}};
  const std::vector<Case> cases = {
      {"name taken by a folder",
       {{"a/first", "content"}, {"a/b/taken", "x"}},
       VURRELAY_STATUS_IO_ERROR},
      {"damaged entry", damaged, VURRELAY_STATUS_BAD_PACKAGE},
  };
  for (const Case& c : cases) {
    TempDir repo, out;
    MakeDirs(repo / "packages");
    MakeZip(repo / "packages/morl.zip", c.entries);
    if (c.status == VURRELAY_STATUS_BAD_PACKAGE) {
      // Flip a byte in the last entry's compressed data.
      std::string bytes = ReadFile(repo / "packages/morl.zip");
      const size_t at = bytes.rfind("a/b/second");  // its name in the central directory
      const size_t local = bytes.find("a/b/second");
      ASSERT_NE(at, local);
      bytes[local + 10 + 2] ^= 0x5a;
      WriteFile(repo / "packages/morl.zip", bytes);
    }
    WriteFile(repo / "catalog.txt",
              ProductLine(kProduct) + ComponentLine(kMorl, "packages/morl.zip"));
    MakeDirs(out / "dest/a/b/taken/inner");  // a folder that is not empty
    Context context(repo.path());
    const std::wstring wide = W(out / "dest");
    EXPECT_EQ(c.status, VURRELAY_ExportComponent(context.get(), wide.c_str(), kMorl)) << c.name;
    EXPECT_EQ("content", ReadFile(out / "dest/a/first")) << c.name;
    EXPECT_EQ(std::vector<std::string>{}, TemporaryFiles(out.path())) << c.name;
  }
}
