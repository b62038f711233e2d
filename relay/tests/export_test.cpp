// ExportComponent: unpacking a repository's package, and refusing archives
// whose entries would leave the destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "relay_fixture.h"

using namespace relaytest;

namespace {

const VURRELAY_EntityItem kProduct = Entity(1, 256, 1);
const VURRELAY_EntityItem kMorl = Entity(3, 4, 1, -1, -1, -1, 1, 5000, 1034, 0);
const VURRELAY_EntityItem kMorlJapan = Entity(3, 4, 4, -1, -1, -1, 1, 5000, 1034, 0);

class RelayExport : public ::testing::Test {
 protected:
  // A repository holding kMorl in packages/morl.zip with the given entries.
  void HoldMorl(const std::vector<ZipEntry>& entries) {
    MakeDirs(m_repo / "packages");
    MakeZip(m_repo / "packages/morl.zip", entries);
    WriteFile(m_repo / "catalog.txt",
              ProductLine(kProduct) + ComponentLine(kMorl, "packages/morl.zip"));
  }

  VURRELAY_Status Export(const std::string& destination, const VURRELAY_EntityItem& component) {
    Context context(m_repo.path());
    const std::wstring wide = W(destination);
    return VURRELAY_ExportComponent(context.get(), wide.c_str(), component);
  }

  TempDir m_repo, m_out;
};

}  // namespace

TEST_F(RelayExport, ExtractsFilesDirectoriesAndModes) {
  HoldMorl({{"manifest.txt", "version=1.5000.1034\n"},
            {"data/", "", -1, false, true},
            {"data/deep/big.bin", "", 300 * 1024},
            {"tools/run.sh", "#!/bin/sh\n", -1, false, false, 0755},
            {"./dotted/file", "dot"}});
  const std::string destination = m_out / "fresh/dir";  // created on the way
  ASSERT_GT(Export(destination, Entity(3, 4, 1)), 0);
  EXPECT_EQ("version=1.5000.1034\n", ReadFile(destination + "/manifest.txt"));
  EXPECT_EQ(300u * 1024u, ReadFile(destination + "/data/deep/big.bin").size());
  EXPECT_EQ("dot", ReadFile(destination + "/dotted/file"));
  struct stat st {};
  ASSERT_EQ(0, stat((destination + "/tools/run.sh").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ((std::vector<std::string>{"data", "dotted", "manifest.txt", "tools"}),
            List(destination));  // no temporary file left behind
}

TEST_F(RelayExport, MatchesLikeARequestAndIgnoresTheVersion) {
  HoldMorl({{"a", "1"}});
  EXPECT_GT(Export(m_out / "x", Entity(3, 4, -1, -1, -1, -1, 9, 9, 9, 9)), 0);
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND, Export(m_out / "y", kMorlJapan));
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND, Export(m_out / "z", Entity(3, 5)));
  EXPECT_FALSE(Exists(m_out / "y"));
}

TEST_F(RelayExport, NotFoundWhenTheRepositoryDoesNotHoldIt) {
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND, Export(m_out / "x", kMorl));  // no catalogue at all
  HoldMorl({{"a", "1"}});
  unlink((m_repo / "packages/morl.zip").c_str());  // cleared by a clean-up
  EXPECT_EQ(VURRELAY_STATUS_NOT_FOUND, Export(m_out / "x", kMorl));
}

TEST_F(RelayExport, RefusesEntriesThatLeaveTheDestination) {
  const std::vector<std::vector<ZipEntry>> archives = {
      {{"good.txt", "ok"}, {"../evil.txt", "x"}},
      {{"good.txt", "ok"}, {"a/../../evil.txt", "x"}},
      {{"good.txt", "ok"}, {"a/b/../../../evil.txt", "x"}},
      {{"good.txt", "ok"}, {"..", "", -1, false, true}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    HoldMorl(archives[i]);
    TempDir target;
    const std::string destination = target / "dest";
    EXPECT_EQ(VURRELAY_STATUS_UNSAFE_ENTRY, Export(destination, kMorl)) << "archive " << i;
    // Checked before anything is written.
    EXPECT_FALSE(Exists(destination)) << "archive " << i;
    EXPECT_EQ((std::vector<std::string>{}), List(target.path())) << "archive " << i;
  }
}

TEST_F(RelayExport, AbsoluteNamesAndLinkEntriesStayInside) {
  // The archive reader takes names relative to the archive's root, and no
  // entry ever becomes a symbolic link.
  TempDir outside;
  HoldMorl({{outside / "absolute.txt", "x"}, {"link", outside.path(), -1, true}});
  ASSERT_GT(Export(m_out / "dest", kMorl), 0);
  EXPECT_TRUE(List(outside.path()).empty());
  EXPECT_EQ("x", ReadFile(m_out / ("dest" + outside.path() + "/absolute.txt")));
  struct stat st {};
  ASSERT_EQ(0, lstat((m_out / "dest/link").c_str(), &st));
  EXPECT_FALSE(S_ISLNK(st.st_mode));
}

TEST_F(RelayExport, RefusesToWriteThroughALinkInTheDestination) {
  HoldMorl({{"sub/file.txt", "x"}});
  TempDir outside;
  MakeDirs(m_out / "dest");
  ASSERT_EQ(0, symlink(outside.path().c_str(), (m_out / "dest/sub").c_str()));
  EXPECT_EQ(VURRELAY_STATUS_UNSAFE_ENTRY, Export(m_out / "dest", kMorl));
  EXPECT_TRUE(List(outside.path()).empty());

  HoldMorl({{"file.txt", "x"}});
  ASSERT_EQ(0, symlink((outside / "target").c_str(), (m_out / "dest/file.txt").c_str()));
  EXPECT_EQ(VURRELAY_STATUS_UNSAFE_ENTRY, Export(m_out / "dest", kMorl));
  EXPECT_FALSE(Exists(outside / "target"));
}

TEST_F(RelayExport, DamagedPackages) {
  HoldMorl({{"a.txt", "content"}});
  const std::string good = ReadFile(m_repo / "packages/morl.zip");
  std::string corrupt = good;
  corrupt[30 + 5 + 1] ^= 0x5a;  // inside the entry's data, after its 30-byte header and name
  const std::string cases[] = {
      "not a zip archive at all", good.substr(0, good.size() / 2),  // cut short
      corrupt,                                                      // checksum or inflate error
  };
  for (const std::string& bytes : cases) {
    WriteFile(m_repo / "packages/morl.zip", bytes);
    TempDir target;
    EXPECT_EQ(VURRELAY_STATUS_BAD_PACKAGE, Export(target / "d", kMorl));
    EXPECT_FALSE(Exists(target / "d/a.txt"));
    EXPECT_TRUE(List(target / "d").empty());  // no partial file (List of a missing dir is empty)
  }
}

TEST_F(RelayExport, BadArguments) {
  HoldMorl({{"a", "1"}});
  Context context(m_repo.path());
  EXPECT_EQ(VURRELAY_STATUS_INVALID_ARGUMENT,
            VURRELAY_ExportComponent(context.get(), nullptr, kMorl));
  EXPECT_EQ(VURRELAY_STATUS_INVALID_ARGUMENT, VURRELAY_ExportComponent(context.get(), L"", kMorl));
  EXPECT_EQ(VURRELAY_STATUS_INVALID_ARGUMENT, VURRELAY_ExportComponent(nullptr, L"/tmp/x", kMorl));
  WriteFile(m_out / "file", "");
  const std::wstring onFile = W(m_out / "file");
  EXPECT_LE(VURRELAY_ExportComponent(context.get(), onFile.c_str(), kMorl), 0);
}
