/*
 * Checks the modes SecureFileOrDirectory sets on real files and directories, singly and over a
 * whole tree. Each test first gives the entries modes that differ from the expected ones, calls
 * the function and reads the modes back. Symbolic links point out of the tree, and the modes of
 * their targets show whether a link was followed, both in a still tree and in one that changes
 * during the walk.
 */
#include "kxa/core/file_security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "services_fixture.h"
#include "testing/attacker.h"

using KxaCore::SecureFileOrDirectory;

namespace {

TEST(core_FileSecurity, DirectoriesGet0700AndFiles0600) {
  KxaTest::TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "work").c_str(), 0600), 0);  // as the agent creates it
  // The umask can clear bits from the mode given to mkdir but not from chmod's, so this fixes the
  // starting mode. At 0600 the directory lacks the search bit that 0700 adds.
  chmod((tmp / "work").c_str(), 0600);
  KxaTest::WriteFile(tmp / "file", "x");
  chmod((tmp / "file").c_str(), 0755);
  EXPECT_TRUE(SecureFileOrDirectory(tmp / "work", false));
  EXPECT_TRUE(SecureFileOrDirectory(tmp / "file", false));
  EXPECT_EQ(KxaTest::ModeOf(tmp / "work"), 0700u);
  EXPECT_EQ(KxaTest::ModeOf(tmp / "file"), 0600u);
  EXPECT_FALSE(SecureFileOrDirectory(tmp / "missing", false));
  EXPECT_FALSE(SecureFileOrDirectory("", false));
}

TEST(core_FileSecurity, RecursionCoversTheTreeButNoLinkTargets) {
  KxaTest::TempDir tmp;
  const std::string root = tmp / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  KxaTest::WriteFile(root + "/a", "a");
  KxaTest::WriteFile(root + "/sub/b", "b");
  KxaTest::WriteFile(tmp / "outside", "o");
  ASSERT_EQ(mkdir((tmp / "outdir").c_str(), 0755), 0);
  for (const std::string& p : {root, root + "/sub", root + "/a", root + "/sub/b", tmp / "outside"})
    chmod(p.c_str(), 0755);
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "outdir").c_str(), (root + "/sub/dirlink").c_str()), 0);

  // Without recursion only the directory itself changes.
  EXPECT_TRUE(SecureFileOrDirectory(root, false));
  EXPECT_EQ(KxaTest::ModeOf(root + "/a"), 0755u);

  EXPECT_TRUE(SecureFileOrDirectory(root, true));
  EXPECT_EQ(KxaTest::ModeOf(root), 0700u);
  EXPECT_EQ(KxaTest::ModeOf(root + "/sub"), 0700u);
  EXPECT_EQ(KxaTest::ModeOf(root + "/a"), 0600u);
  EXPECT_EQ(KxaTest::ModeOf(root + "/sub/b"), 0600u);
  // Following the links would have left 0600 on the file and 0700 on the directory.
  EXPECT_EQ(KxaTest::ModeOf(tmp / "outside"), 0755u);
  EXPECT_EQ(KxaTest::ModeOf(tmp / "outdir"), 0755u);
}

// A tree another user owns, secured while that user swaps a file with a link
// to root's file thousands of times: the link's target never changes.
TEST(core_FileSecurity, AnEntrySwappedForALinkIsNeverFollowed) {
  KXA_SKIP_UNLESS_ATTACKER();
  KxaTest::TempDir tmp;
  const std::string tree = tmp / "tree";
  KxaTesting::MakeAttackerDir(tree);
  const std::string victim = tmp / "victim";
  ASSERT_TRUE(KxaTest::WriteFile(victim, "root's\n"));
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  // The first element is the program and the rest its arguments; only a normal exit with status 0
  // counts as success.
  const auto asAttacker = [](const std::vector<std::string>& args) {
    const KxaTesting::ProcessResult r =
        KxaTesting::RunAsAttacker(args[0], {args.begin() + 1, args.end()});
    return r.exited && r.exitCode == 0;
  };
  ASSERT_TRUE(asAttacker({"/usr/bin/touch", tree + "/file"}));
  ASSERT_TRUE(asAttacker({"/bin/ln", "-s", victim, tree + "/link"}));
  KxaTesting::Flipper flipper({"exchange", tree + "/file", tree + "/link", "60"});
  for (int round = 0; round < 3000; ++round) {
    // The result is not checked, as entries change during the walk; only the victim's mode decides
    // the test.
    SecureFileOrDirectory(tree, true);
    // Nothing sets the mode back to 0644, so one wrong chmod stays visible to the final check and
    // further rounds add nothing.
    if (KxaTest::ModeOf(victim) != 0644u) break;
  }
  flipper.Stop();
  EXPECT_EQ(KxaTest::ModeOf(victim), 0644u) << "chmod went through the link";
}

}  // namespace
