// Argument checks of query_copy_file, in the order they are made: which code wins,
// what happens to *name_len and name_buf, and that no file is touched on a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "copy_dedup.h"
#include "dedup_fixture.h"

namespace {

using dedup_test::TempDir;

// This is 'Z', neither a hex digit nor NUL, so any byte of a name written over it shows.
constexpr unsigned char kSentinel = 0x5A;

// One call and everything it may change. Rows with two faults pin the order of the checks: null
// pointers other than the buffer, then kind, then buffer and size, then label length. "kind 5
// before null buffer" expects the invalid-argument code and the size still 10, which shows that
// kind is judged first.
struct ArgCase {
  const char* what;
  // A set flag passes nullptr in place of that argument. With null_name_len the call never sees
  // the local size, so that row has 0 both before and after.
  bool null_dir, null_hash1, null_hash2, null_label, null_name_len, null_buf;
  std::uint64_t kind;
  std::size_t label_len;
  std::uint64_t size;        // *name_len on entry
  std::uint32_t code;        // expected result
  // Becomes 46 when the buffer is refused, even if the caller gave more: a null buffer with size
  // 100 comes back as 46. In the other rows it equals the size on entry.
  std::uint64_t size_after;  // expected *name_len afterwards
  bool name_written;         // name_buf receives the copy name
};

// Columns: dir hash1 hash2 label name_len buf | kind label size | code size' named
const ArgCase kCases[] = {
    {"null dir", 1, 0, 0, 0, 0, 0, 0, 3, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"null hash1", 0, 1, 0, 0, 0, 0, 0, 3, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"null hash2", 0, 0, 1, 0, 0, 0, 0, 3, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"null label", 0, 0, 0, 1, 0, 0, 0, 0, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"null name_len", 0, 0, 0, 0, 1, 0, 0, 3, 0, COPY_DEDUP_INVALID_ARGUMENT, 0, false},
    {"null dir before small buffer", 1, 0, 0, 0, 0, 1, 0, 3, 1, COPY_DEDUP_INVALID_ARGUMENT, 1,
     false},
    {"kind 5", 0, 0, 0, 0, 0, 0, 5, 3, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"kind max", 0, 0, 0, 0, 0, 0, UINT64_MAX, 3, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"kind 5 before null buffer", 0, 0, 0, 0, 0, 1, 5, 3, 10, COPY_DEDUP_INVALID_ARGUMENT, 10,
     false},
    {"null buffer", 0, 0, 0, 0, 0, 1, 0, 3, 100, COPY_DEDUP_BUFFER_TOO_SMALL, 46, false},
    {"null buffer before 70-byte label", 0, 0, 0, 0, 0, 1, 0, 70, 46, COPY_DEDUP_BUFFER_TOO_SMALL,
     46, false},
    {"size 41", 0, 0, 0, 0, 0, 0, 0, 3, 41, COPY_DEDUP_BUFFER_TOO_SMALL, 46, false},
    {"size 45", 0, 0, 0, 0, 0, 0, 0, 3, 45, COPY_DEDUP_BUFFER_TOO_SMALL, 46, false},
    {"size 0", 0, 0, 0, 0, 0, 0, 0, 3, 0, COPY_DEDUP_BUFFER_TOO_SMALL, 46, false},
    {"size 41 before 65-byte label", 0, 0, 0, 0, 0, 0, 0, 65, 41, COPY_DEDUP_BUFFER_TOO_SMALL, 46,
     false},
    {"label 65", 0, 0, 0, 0, 0, 0, 0, 65, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"label 70", 0, 0, 0, 0, 0, 0, 0, 70, 46, COPY_DEDUP_INVALID_ARGUMENT, 46, false},
    {"label 64", 0, 0, 0, 0, 0, 0, 0, 64, 46, COPY_DEDUP_NO_COPY, 46, true},
    {"empty label", 0, 0, 0, 0, 0, 0, 0, 0, 46, COPY_DEDUP_NO_COPY, 46, true},
    {"kind 4", 0, 0, 0, 0, 0, 0, 4, 3, 46, COPY_DEDUP_NO_COPY, 46, true},
    {"size 1000 left alone", 0, 0, 0, 0, 0, 0, 1, 3, 1000, COPY_DEDUP_NO_COPY, 1000, true},
};

// googletest finds this overload by argument type and prints the row's label in place of its raw
// bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.what; }

class copy_dedup_Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(copy_dedup_Arguments, CodeSizeBufferAndFiles) {
  const ArgCase& c = GetParam();
  TempDir dir;
  const unsigned char hash1[20] = {1, 2, 3};
  const unsigned char hash2[20] = {4, 5, 6};
  const std::string label(c.label_len, 'L');
  // The real buffer has at least 64 bytes even when the row claims 0 or 41, so a write beyond the
  // claimed size lands on sentinels that are checked below. The 1000-byte row gets all its 1000
  // bytes.
  std::vector<unsigned char> buf(std::max<std::uint64_t>(c.size, 64), kSentinel);
  std::uint64_t size = c.size;

  const std::uint32_t code =
      query_copy_file(c.null_dir ? nullptr : dir.prefix().c_str(), c.null_hash1 ? nullptr : hash1,
                      c.null_hash2 ? nullptr : hash2, c.kind,
                      c.null_label ? nullptr : label.c_str(), 5, c.null_name_len ? nullptr : &size,
                      c.null_buf ? nullptr : reinterpret_cast<char*>(buf.data()));

  EXPECT_EQ(code, c.code) << std::hex << code;
  EXPECT_EQ(size, c.size_after);
  // Each case has its own fresh directory, so whatever is listed here came from this one call.
  const std::vector<std::string> files = dedup_test::ListDir(dir.prefix());
  if (c.name_written) {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(std::strchr("0123456789ABCDEF", buf[i])) << i;
    // The digits and the NUL fill 41 bytes, yet the rows with sizes 41 and 45 are refused: the
    // call demands the full 46 whatever it writes.
    EXPECT_EQ(buf[40], 0);
    // Only the name and its NUL are written, not the whole 46 bytes.
    for (std::size_t i = 41; i < buf.size(); ++i) EXPECT_EQ(buf[i], kSentinel) << i;
    // Reading up to the NUL relies on the terminator checked above.
    const std::string name(reinterpret_cast<const char*>(buf.data()));
    // Comparing the whole listing also shows that neither a copy nor a temporary file was made.
    EXPECT_EQ(files, std::vector<std::string>{name + ".meta"});
  } else {
    // A refusal must not write even the first byte. ASSERT stops at the first changed byte, which
    // avoids a failure for each one after it.
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], kSentinel) << i;
    EXPECT_TRUE(files.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(copy_dedup_InOrderOfChecks, copy_dedup_Arguments,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ArgCase>& info) {
                           // googletest does not allow spaces or hyphens in these names, so "size
                           // 41" becomes "size_41". Labels must stay distinct after the
                           // replacement, because duplicate test names are rejected.
                           std::string n = info.param.what;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The label's length is judged without reading far past a 65th byte.
TEST(copy_dedup_Arguments, LongLabelIsRejected) {
  TempDir dir;
  const unsigned char hash[20] = {};
  const std::string label(100000, 'x');
  char buf[46];
  // The size is exactly enough and kind 0 is valid, so the earlier checks pass and the label alone
  // causes the refusal.
  std::uint64_t size = sizeof buf;
  EXPECT_EQ(query_copy_file(dir.prefix().c_str(), hash, hash, 0, label.c_str(), 1, &size, buf),
            COPY_DEDUP_INVALID_ARGUMENT);
}

TEST(copy_dedup_Constants, VersionAndBufferSize) {
  EXPECT_EQ(_lib_version, 1u);
  // The table above and the name buffers in the tests spell 46 out as a number, so they have to
  // change together with this constant.
  EXPECT_EQ(totalCopyNameByteLen, 46u);
}

}  // namespace
