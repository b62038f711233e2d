// The library through the eyes of a C program: the header compiles as C99, the codes
// are usable as case labels, and query_copy_file and _lib_version link by their C
// names (c_caller.c).
#include <gtest/gtest.h>

#include <string>

#include "c_caller.h"
#include "copy_dedup.h"
#include "dedup_fixture.h"

namespace {

TEST(copy_dedup_CCaller, CodesThroughASwitch) {
  dedup_test::TempDir dir;
  dedup_test::Key key;  // the key c_caller_query uses
  key.label = "c";
  const std::string expected = dedup_test::python_sha1({dedup_test::key_bytes(key)}).at(0);

  char name[41] = {};
  EXPECT_STREQ(c_caller_query(dir.prefix().c_str(), name), "no copy");
  EXPECT_EQ(std::string(name), expected);
  dedup_test::write_file(dir.prefix() + expected + ".qtn", "copy");
  EXPECT_STREQ(c_caller_query(dir.prefix().c_str(), name), "fresh");
  dedup_test::write_file(dir.prefix() + expected + ".meta", "short");
  EXPECT_STREQ(c_caller_query(dir.prefix().c_str(), name), "refreshed");
  EXPECT_STREQ(c_caller_query((dir.prefix() + "missing/").c_str(), name), "write failed");
  EXPECT_STREQ(c_caller_query(nullptr, name), "invalid argument");
  EXPECT_STREQ(c_caller_query(dir.prefix().c_str(), nullptr), "buffer too small");
  EXPECT_EQ(c_caller_version(), 1u);
}

}  // namespace
