// The life of a meta file: born at the first query, kept while fresh, rewritten when
// stale, invalid or missing, and the failures when it cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"

namespace {

using dedup_test::Key;
using dedup_test::TempDir;

class copy_dedup_MetaLife : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key.hash1.fill(0x11);
    m_key.hash2.fill(0x22);
    m_key.kind = 2;
    m_key.label = "doc";
    m_name = dedup_test::PythonSha1({dedup_test::KeyBytes(m_key)}).at(0);
  }
  std::string CopyPath() const { return m_dir.prefix() + m_name + ".qtn"; }
  std::string MetaPath() const { return m_dir.prefix() + m_name + ".meta"; }
  std::uint32_t query(std::uint64_t minutes) {
    std::string name;
    const std::uint32_t code = dedup_test::Query(m_dir.prefix(), m_key, minutes, &name);
    EXPECT_EQ(name, m_name);
    return code;
  }
  // The meta file is one valid record written between `from` and now.
  void ExpectRewrittenSince(std::int64_t from) {
    std::int64_t t = 0;
    ASSERT_TRUE(dedup_test::ParseRecord(dedup_test::ReadFile(MetaPath()), &t));
    EXPECT_GE(t, from);
    EXPECT_LE(t, dedup_test::NowSeconds());
  }

  TempDir m_dir;
  Key m_key;
  std::string m_name;
};

TEST_F(copy_dedup_MetaLife, FirstQueryThenCopyThenFresh) {
  const std::int64_t before = dedup_test::NowSeconds();
  EXPECT_EQ(query(5), COPY_DEDUP_NO_COPY);
  ExpectRewrittenSince(before);
  // The library never makes the copy itself.
  EXPECT_EQ(dedup_test::ListDir(m_dir.prefix()), std::vector<std::string>{m_name + ".meta"});

  dedup_test::WriteFile(CopyPath(), "the copy");
  const std::string record = dedup_test::ReadFile(MetaPath());
  const dedup_test::FileId id = dedup_test::file_id(MetaPath());
  EXPECT_EQ(query(5), COPY_DEDUP_FRESH);
  EXPECT_EQ(query(5), COPY_DEDUP_FRESH);
  EXPECT_EQ(dedup_test::ReadFile(MetaPath()), record);
  EXPECT_TRUE(dedup_test::file_id(MetaPath()) == id) << "a fresh record is not touched";
  EXPECT_EQ(dedup_test::ReadFile(CopyPath()), "the copy");
}

// With the copy present: what a given meta file content means.
struct MetaCase {
  const char* what;
  bool present;         // a meta file exists beforehand
  std::int64_t offset;  // record time relative to now, in seconds
  int kind;             // 0 valid record, 1 wrong check word, 2 short, 3 valid + trailing bytes
  std::uint64_t minutes;
  bool fresh;
};

constexpr std::int64_t kMin = 60;
constexpr std::int64_t kWrap = 4294967296LL * 60;  // 2^32 minutes in seconds

const MetaCase kMetaCases[] = {
    {"two minutes old within five", true, -2 * kMin, 0, 5, true},
    {"five minutes old within five", true, -5 * kMin, 0, 5, true},
    {"six minutes old beyond five", true, -6 * kMin, 0, 5, false},
    {"stale after an hour", true, -60 * kMin, 0, 59, false},
    {"minutes 0 and ten seconds old", true, -10, 0, 0, true},
    {"minutes 0 and one minute old", true, -kMin, 0, 0, false},
    {"thirty seconds in the future", true, 30, 0, 0, true},
    {"two minutes in the future", true, 2 * kMin, 0, 1000, false},
    {"ninety seconds in the future", true, 90, 0, 1000, false},
    {"wrong check word", true, -10, 1, 5, false},
    {"short file", true, -10, 2, 5, false},
    {"empty file", true, -10, 4, 5, false},
    {"trailing bytes ignored", true, -10, 3, 5, true},
    {"missing", false, 0, 0, 5, false},
    {"2^32 minutes old", true, -kWrap, 0, 5, false},
    {"2^32 minutes in the future", true, kWrap, 0, 5, false},
    {"ten years old within forever", true, -10 * 366 * 24 * 3600LL, 0, UINT64_MAX, true},
};

void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.what; }

class copy_dedup_MetaContent : public copy_dedup_MetaLife,
                               public ::testing::WithParamInterface<MetaCase> {};

TEST_P(copy_dedup_MetaContent, FreshOrRewritten) {
  const MetaCase& c = GetParam();
  dedup_test::WriteFile(CopyPath(), "copy");
  const std::int64_t now = dedup_test::NowSeconds();
  std::string content;
  switch (c.kind) {
    case 0:
      content = dedup_test::MakeRecord(now + c.offset);
      break;
    case 1:
      content = dedup_test::MakeBadRecord(now + c.offset);
      break;
    case 2:
      content = dedup_test::MakeRecord(now + c.offset).substr(0, 11);
      break;
    case 3:
      content = dedup_test::MakeRecord(now + c.offset) + "more bytes";
      break;
    default:
      break;
  }
  if (c.present) dedup_test::WriteFile(MetaPath(), content);
  const dedup_test::FileId id = dedup_test::file_id(MetaPath());

  const std::uint32_t code = query(c.minutes);
  if (c.fresh) {
    EXPECT_EQ(code, COPY_DEDUP_FRESH) << std::hex << code;
    EXPECT_EQ(dedup_test::ReadFile(MetaPath()), content);
    EXPECT_TRUE(dedup_test::file_id(MetaPath()) == id);
  } else {
    EXPECT_EQ(code, COPY_DEDUP_REFRESHED) << std::hex << code;
    ExpectRewrittenSince(now);
    // The new window starts now: the next query finds it fresh.
    EXPECT_EQ(query(c.minutes), COPY_DEDUP_FRESH);
  }
  EXPECT_EQ(dedup_test::ListDir(m_dir.prefix()),
            (std::vector<std::string>{m_name + ".meta", m_name + ".qtn"}));
}

INSTANTIATE_TEST_SUITE_P(copy_dedup_Cases, copy_dedup_MetaContent, ::testing::ValuesIn(kMetaCases),
                         [](const ::testing::TestParamInfo<MetaCase>& info) {
                           std::string n = info.param.what;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Extreme stored times have valid check words but are never fresh.
TEST_F(copy_dedup_MetaLife, ExtremeTimesAreStale) {
  dedup_test::WriteFile(CopyPath(), "copy");
  for (std::int64_t t : {INT64_MIN, INT64_MAX, std::int64_t{-1}, std::int64_t{0}}) {
    dedup_test::WriteFile(MetaPath(), dedup_test::MakeRecord(t));
    const std::int64_t before = dedup_test::NowSeconds();
    EXPECT_EQ(query(1000000), COPY_DEDUP_REFRESHED) << t;
    ExpectRewrittenSince(before);
  }
}

// Without the copy the record is rewritten even when it was valid and fresh.
TEST_F(copy_dedup_MetaLife, NoCopyAlwaysRewrites) {
  const std::int64_t now = dedup_test::NowSeconds();
  dedup_test::WriteFile(MetaPath(), dedup_test::MakeRecord(now - 3 * kMin));
  EXPECT_EQ(query(10), COPY_DEDUP_NO_COPY);
  ExpectRewrittenSince(now);
}

// A copy that cannot be opened counts as absent.
TEST_F(copy_dedup_MetaLife, UnopenableCopyIsAbsent) {
  ASSERT_EQ(::symlink((m_dir.prefix() + "nowhere").c_str(), CopyPath().c_str()), 0);
  EXPECT_EQ(query(5), COPY_DEDUP_NO_COPY);
  EXPECT_TRUE(dedup_test::FileExists(MetaPath()));
}

// FIFOs in place of the copy or the meta file do not stall the query: a FIFO copy
// opens and so exists, a FIFO meta file reads empty and is replaced by a record.
TEST_F(copy_dedup_MetaLife, FifosDoNotBlock) {
  ASSERT_EQ(::mkfifo(CopyPath().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(MetaPath().c_str(), 0600), 0);
  const std::int64_t before = dedup_test::NowSeconds();
  EXPECT_EQ(query(5), COPY_DEDUP_REFRESHED);
  ExpectRewrittenSince(before);
}

// A directory that cannot be written: its "parent" is a regular file, so creating
// anything below it fails even for root.
TEST_F(copy_dedup_MetaLife, UnwritableDirectory) {
  const std::string file = m_dir.prefix() + "plain";
  dedup_test::WriteFile(file, "not a directory");
  std::string name;
  EXPECT_EQ(dedup_test::Query(file + "/", m_key, 5, &name), COPY_DEDUP_META_WRITE_FAILED);
  EXPECT_EQ(name, m_name) << "the name is still delivered";
  EXPECT_EQ(dedup_test::ReadFile(file), "not a directory");
  EXPECT_EQ(dedup_test::ListDir(m_dir.prefix()), std::vector<std::string>{"plain"});
}

// Copy present, but the meta path is taken by a directory: the rewrite fails, nothing
// of the attempt is left behind.
TEST_F(copy_dedup_MetaLife, MetaPathCannotBeReplaced) {
  dedup_test::WriteFile(CopyPath(), "copy");
  ASSERT_EQ(::mkdir(MetaPath().c_str(), 0755), 0);
  EXPECT_EQ(query(5), COPY_DEDUP_META_WRITE_FAILED);
  struct stat st;
  ASSERT_EQ(::stat(MetaPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(dedup_test::ListDir(m_dir.prefix()),
            (std::vector<std::string>{m_name + ".meta", m_name + ".qtn"}));
}

// A prefix longer than any path the system accepts behaves like a missing directory.
TEST_F(copy_dedup_MetaLife, OverlongDirectory) {
  const std::string dir = m_dir.prefix() + std::string(PATH_MAX, 'd') + "/";
  std::string name;
  EXPECT_EQ(dedup_test::Query(dir, m_key, 5, &name), COPY_DEDUP_META_WRITE_FAILED);
  EXPECT_EQ(name, m_name);
  EXPECT_TRUE(dedup_test::ListDir(m_dir.prefix()).empty());
}

}  // namespace
