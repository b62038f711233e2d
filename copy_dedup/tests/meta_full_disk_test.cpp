// Meta files on a file system that is full: a query that has to write the record
// answers COPY_DEDUP_META_WRITE_FAILED with the copy name delivered, the meta file
// that was there is left byte for byte, no temporary file stays behind; once there is
// room the same query writes the record again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"
#include "testing/small_fs.h"

namespace {

using dedup_test::Key;

constexpr std::int64_t kMin = 60;
constexpr std::uint64_t kMinutes = 5;

struct Case {
  const char* label;
  bool copy;                        // the copy exists
  std::optional<std::string> meta;  // the meta file before the query, absent if none
  std::uint32_t whileFull;          // the answer while the disk is full
  std::uint32_t withRoom;           // the answer once there is room again
};

std::vector<Case> Cases() {
  const std::int64_t now = dedup_test::NowSeconds();
  const std::string stale = dedup_test::MakeRecord(now - 90 * kMin);
  return {
      {"copy, record stale", true, stale, COPY_DEDUP_META_WRITE_FAILED, COPY_DEDUP_REFRESHED},
      {"copy, record missing", true, std::nullopt, COPY_DEDUP_META_WRITE_FAILED,
       COPY_DEDUP_REFRESHED},
      {"copy, check word wrong", true, dedup_test::MakeBadRecord(now), COPY_DEDUP_META_WRITE_FAILED,
       COPY_DEDUP_REFRESHED},
      {"copy, record short", true, stale.substr(0, 5), COPY_DEDUP_META_WRITE_FAILED,
       COPY_DEDUP_REFRESHED},
      {"copy, file empty", true, std::string(), COPY_DEDUP_META_WRITE_FAILED, COPY_DEDUP_REFRESHED},
      {"copy, stale record with more after it", true, stale + std::string(3000, 'x'),
       COPY_DEDUP_META_WRITE_FAILED, COPY_DEDUP_REFRESHED},
      {"no copy, record fresh", false, dedup_test::MakeRecord(now), COPY_DEDUP_META_WRITE_FAILED,
       COPY_DEDUP_NO_COPY},
      {"no copy, record missing", false, std::nullopt, COPY_DEDUP_META_WRITE_FAILED,
       COPY_DEDUP_NO_COPY},
      // Nothing to write: a full disk changes nothing.
      {"copy, record fresh", true, dedup_test::MakeRecord(now - kMin), COPY_DEDUP_FRESH,
       COPY_DEDUP_FRESH},
  };
}

Key TheKey() {
  Key key;
  key.hash1.fill(0x5A);
  key.hash2.fill(0xA5);
  key.kind = 1;
  key.label = "full disk";
  return key;
}

TEST(copy_dedup_FullDisk, MetaWriteFailsAndLeavesThePreviousFile) {
  const Key key = TheKey();
  const std::string name = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);
  int tries = 0, survived = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    KxaTesting::SmallFileSystem fs(64 * 1024);
    if (!fs.available()) GTEST_SKIP() << fs.reason();
    ++tries;
    const std::string dir = fs.path() + "/";
    const std::string copy = dir + name + ".qtn", meta = dir + name + ".meta";
    std::vector<std::string> files = {"filler"};
    if (c.copy) {
      dedup_test::WriteFile(copy, "the copy");
      files.push_back(name + ".qtn");
    }
    if (c.meta) {
      dedup_test::WriteFile(meta, *c.meta);
      files.push_back(name + ".meta");
    }
    std::sort(files.begin(), files.end());
    ASSERT_TRUE(fs.Fill());

    std::string got;
    const std::int64_t before = dedup_test::NowSeconds();
    EXPECT_EQ(dedup_test::Query(dir, key, kMinutes, &got), c.whileFull) << std::hex;
    EXPECT_EQ(got, name) << "the name is delivered whatever the meta file";
    bool exists = false;
    const std::string after = dedup_test::ReadFile(meta, &exists);
    EXPECT_EQ(exists, c.meta.has_value());
    if (c.meta) {
      EXPECT_TRUE(after == *c.meta) << "the meta file changed: " << after.size() << " bytes";
    }
    EXPECT_EQ(dedup_test::ListDir(dir), files) << "a temporary file was left";
    if (c.copy) {
      EXPECT_EQ(dedup_test::ReadFile(copy), "the copy");
    }

    fs.Drain();
    EXPECT_EQ(dedup_test::Query(dir, key, kMinutes, &got), c.withRoom) << std::hex;
    EXPECT_EQ(got, name);
    std::int64_t t = 0;
    const std::string record = dedup_test::ReadFile(meta);
    if (c.withRoom == COPY_DEDUP_FRESH) {
      EXPECT_TRUE(record == *c.meta);
    } else {
      ASSERT_TRUE(dedup_test::ParseRecord(record, &t)) << record.size() << " bytes";
      EXPECT_GE(t, before);
      EXPECT_LE(t, dedup_test::NowSeconds());
    }
    files.erase(std::remove(files.begin(), files.end(), "filler"), files.end());
    if (!c.meta)
      files.insert(std::lower_bound(files.begin(), files.end(), name + ".meta"), name + ".meta");
    EXPECT_EQ(dedup_test::ListDir(dir), files);
    if (!::testing::Test::HasFailure()) ++survived;
  }
  std::printf("meta files on a full disk: %d tries, %d survived\n", tries, survived);
  EXPECT_EQ(survived, tries);
}

}  // namespace
