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
  const std::string expected = dedup_test::PythonSha1({dedup_test::KeyBytes(key)}).at(0);

  char name[41] = {};
  EXPECT_STREQ(CCallerQuery(dir.prefix().c_str(), name), "no copy");
  EXPECT_EQ(std::string(name), expected);
  dedup_test::WriteFile(dir.prefix() + expected + ".qtn", "copy");
  EXPECT_STREQ(CCallerQuery(dir.prefix().c_str(), name), "fresh");
  dedup_test::WriteFile(dir.prefix() + expected + ".meta", "short");
  EXPECT_STREQ(CCallerQuery(dir.prefix().c_str(), name), "refreshed");
  EXPECT_STREQ(CCallerQuery((dir.prefix() + "missing/").c_str(), name), "write failed");
  EXPECT_STREQ(CCallerQuery(nullptr, name), "invalid argument");
  EXPECT_STREQ(CCallerQuery(dir.prefix().c_str(), nullptr), "buffer too small");
  EXPECT_EQ(CCallerVersion(), 1u);
}

}  // namespace
