// Copy names against SHA-1 digests that Python's hashlib computes from the same key
// bytes, and the paths built from the directory prefix.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"

namespace {

using dedup_test::Key;
using dedup_test::TempDir;

std::vector<Key> KeyTable() {
  std::vector<Key> keys;
  Key zero;  // all zero, kind 0, empty label
  keys.push_back(zero);

  Key ff;
  ff.hash1.fill(0xFF);
  ff.hash2.fill(0xFF);
  ff.kind = 4;
  ff.label = std::string(64, 'z');
  keys.push_back(ff);

  Key ramp;
  for (int i = 0; i < 20; ++i) {
    ramp.hash1[i] = static_cast<unsigned char>(i);
    ramp.hash2[i] = static_cast<unsigned char>(255 - i);
  }
  ramp.kind = 1;
  ramp.label = "report.pdf";
  keys.push_back(ramp);

  // Each of these differs from `ramp` in one byte of one part.
  Key k = ramp;
  k.hash1[19] ^= 1;
  keys.push_back(k);
  k = ramp;
  k.hash2[0] ^= 0x80;
  keys.push_back(k);
  for (std::uint64_t kind : {0u, 2u, 3u, 4u}) {
    k = ramp;
    k.kind = kind;
    keys.push_back(k);
  }
  k = ramp;
  k.label = "report.pdg";
  keys.push_back(k);
  k = ramp;
  k.label = "report.pd";  // a prefix of the label
  keys.push_back(k);

  k = ramp;
  k.label = "Bericht-\xC3\xA9\x01\x7F\xFF";  // bytes beyond ASCII are hashed as they are
  keys.push_back(k);
  return keys;
}

TEST(copy_dedup_CopyName, MatchesIndependentSha1OfTheKeyBytes) {
  const std::vector<Key> keys = KeyTable();
  std::vector<std::vector<unsigned char>> inputs;
  for (const Key& key : keys) inputs.push_back(dedup_test::KeyBytes(key));
  const std::vector<std::string> expected = dedup_test::PythonSha1(inputs);

  TempDir dir;
  std::set<std::string> names;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string name;
    EXPECT_EQ(dedup_test::Query(dir.prefix(), keys[i], 5, &name), COPY_DEDUP_NO_COPY) << i;
    EXPECT_EQ(name, expected[i]) << "key " << i;
    EXPECT_TRUE(dedup_test::FileExists(dir.prefix() + expected[i] + ".meta")) << i;
    names.insert(name);
    // The same key always gives the same name.
    std::string again;
    dedup_test::Query(dir.prefix(), keys[i], 5, &again);
    EXPECT_EQ(again, name);
  }
  EXPECT_EQ(names.size(), keys.size()) << "every change of the key changes the name";
}

// The prefix is used as it is: without a trailing "/" the files lie beside the
// directory, its last part leading their names.
TEST(copy_dedup_CopyName, DirectoryIsAPlainPrefix) {
  TempDir dir;
  const std::string prefix = dir.prefix() + "pre";
  Key key;
  key.label = "x";
  std::string name;
  ASSERT_EQ(dedup_test::Query(prefix, key, 5, &name), COPY_DEDUP_NO_COPY);
  EXPECT_EQ(dedup_test::ListDir(dir.prefix()), std::vector<std::string>{"pre" + name + ".meta"});

  dedup_test::WriteFile(prefix + name + ".qtn", "copy");
  EXPECT_EQ(dedup_test::Query(prefix, key, 5), COPY_DEDUP_FRESH);
  // A copy under the directory itself is another file and does not count.
  dedup_test::WriteFile(dir.prefix() + name + ".qtn", "other");
  ::unlink((prefix + name + ".qtn").c_str());
  EXPECT_EQ(dedup_test::Query(prefix, key, 5), COPY_DEDUP_NO_COPY);
}

}  // namespace
