// A copy folder that a local attacker (uid 65534) owns: a meta file the attacker made a
// link to a root-only file is not read through. The query judges the link as no record
// and replaces it with a record of its own; the file it pointed to is left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"
#include "testing/attacker.h"

namespace {

using dedup_test::Key;
using dedup_test::TempDir;

TEST(copy_dedup_Attack, MetaLinkToARootOnlyRecordIsNotFollowed) {
  KXA_SKIP_UNLESS_ATTACKER();
  Key key;
  key.hash1.fill(0x33);
  key.hash2.fill(0x44);
  key.kind = 1;
  key.label = "mail";
  const std::string name = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);

  // Root's own fresh record, in a folder only root can enter.
  TempDir secret, base;
  ASSERT_EQ(::chmod(secret.path().c_str(), 0700), 0);
  const std::string record = secret / "record";
  const std::string fresh = dedup_test::MakeRecord(dedup_test::NowSeconds());
  dedup_test::WriteFile(record, fresh);
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
  const dedup_test::FileId before = dedup_test::file_id(record);

  // The attacker's folder, with a copy and a meta file that is a link to root's record.
  const std::string dir = base / "copies";
  KxaTesting::MakeAttackerDir(dir);
  const std::string copy = dir + "/" + name + ".qtn";
  const std::string meta = dir + "/" + name + ".meta";
  ASSERT_EQ(KxaTesting::RunAsAttacker("/usr/bin/touch", {copy}).exitCode, 0);
  ASSERT_EQ(KxaTesting::RunAsAttacker("/bin/ln", {"-s", record, meta}).exitCode, 0);

  const std::int64_t now = dedup_test::NowSeconds();
  EXPECT_EQ(dedup_test::Query(dir + "/", key, 5), COPY_DEDUP_REFRESHED);
  struct stat st;
  ASSERT_EQ(::lstat(meta.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by a record";
  std::int64_t t = 0;
  EXPECT_TRUE(dedup_test::ParseRecord(dedup_test::ReadFile(meta), &t));
  EXPECT_GE(t, now);
  EXPECT_EQ(dedup_test::ReadFile(record), fresh);
  EXPECT_TRUE(dedup_test::file_id(record) == before);
  EXPECT_EQ(dedup_test::ListDir(dir), (std::vector<std::string>{name + ".meta", name + ".qtn"}));
}

}  // namespace
