// dedup_fixture_query.cpp - the query helper of dedup_fixture.h, kept apart because
// it links against the library and the dlopen test must not.
#include "copy_dedup.h"
#include "dedup_fixture.h"

#include <gtest/gtest.h>

#include <ios>

namespace dedup_test {

std::uint32_t Query(const std::string& dir, const Key& key, std::uint64_t minutes,
                    std::string* name) {
  char buf[46] = {};
  std::uint64_t len = sizeof buf;
  const std::uint32_t code = query_copy_file(dir.c_str(), key.hash1.data(), key.hash2.data(),
                                             key.kind, key.label.c_str(), minutes, &len, buf);
  if (name) *name = buf;
  // A buffer of the full size is never too small, so the size must come back as given.
  EXPECT_EQ(len, sizeof buf) << "name_len changed, code " << std::hex << code;
  return code;
}

}  // namespace dedup_test
