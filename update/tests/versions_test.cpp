// The display rules of component versions, as a table of calls and texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lua_api.h"
#include "versions.h"

using namespace update;

namespace {

// One row for the two minor-version formatters; trim is the most trailing zeros that may be
// dropped, so fewer go when the padded text has fewer.
struct MinorCase {
  // True selects FormatMinorVersion2, which pads with zeros on the right: 85 becomes "8500", then
  // "850" with trim 1. False selects FormatMinorVersion, which pads on the left: 50 becomes
  // "0050", then "005" with trim 3.
  bool rightPadded;
  uint64_t minor;
  int trim;
  const char* text;
};

// Zero is the special case to preserve: left-padded it shows "0" even with trim 0, while
// right-padded it keeps its width, "0000" with trim 0 and "000" with trim 1.
TEST(update_versions, MinorFormatters) {
  const MinorCase cases[] = {
      {false, 0, 3, "0"},
      {false, 5, 3, "0005"},
      {false, 50, 3, "005"},
      {false, 5000, 3, "5"},
      {false, 1000, 1, "100"},
      {false, 10000, 3, "10"},
      {false, 12345, 0, "12345"},
      {false, 0, 0, "0"},
      {false, 500, 3, "05"},
      {false, 1234, 3, "1234"},
      {true, 5, 1, "500"},
      {true, 123, 1, "123"},
      {true, 1234, 1, "1234"},
      {true, 0, 1, "000"},
      {true, 0, 0, "0000"},
      {true, 850, 1, "850"},
      {true, 85, 1, "850"},
      {true, 5, 3, "5"},
      // Only the low 32 bits are shown.
      {false, (uint64_t(1) << 32) + 5, 3, "0005"},
  };
  for (const MinorCase& c : cases) {
    const VersionText t =
        c.rightPadded ? FormatMinorVersion2(c.minor, c.trim) : FormatMinorVersion(c.minor, c.trim);
    // STREQ compares the characters; a plain EXPECT_EQ on C strings would compare addresses.
    EXPECT_STREQ(c.text, t.s) << (c.rightPadded ? "FormatMinorVersion2(" : "FormatMinorVersion(")
                              << c.minor << ", " << c.trim << ")";
  }
}

// The numbers are 64-bit so that a row can exceed 32 bits: a major of 2^32 + 7 must show as 7.
struct VersionCase {
  uint64_t major, minor, build;
  int trim;
  // Keeps a build of 0 in the text: 6, 5000, 0 gives "6.5.0" when true and "6.5" when false. A
  // nonzero build is shown either way.
  bool force;
  // 1 pads the minor on the right, so minor 0 with trim 1 gives "10.000.1234".
  int type;
  const char* text;
};

TEST(update_versions, FormatVersion) {
  const VersionCase cases[] = {
      {6, 5000, 1123, 3, false, 0, "6.5.1123"},
      {6, 5000, 0, 3, false, 0, "6.5"},
      {6, 5000, 0, 3, true, 0, "6.5.0"},
      {10, 0, 1234, 1, false, 1, "10.000.1234"},
      {1, 20, 0, 1, false, 0, "1.002"},
      {1, 5000, 1034, 3, true, 0, "1.5.1034"},
      // Any minor type other than 1 acts as 0.
      {1, 20, 0, 1, false, 7, "1.002"},
      {(uint64_t(1) << 32) + 7, 0, (uint64_t(1) << 32) + 2, 3, false, 0, "7.0.2"},
  };
  for (const VersionCase& c : cases) {
    EXPECT_STREQ(c.text, FormatVersionText(c.major, c.minor, c.build, c.trim, c.force, c.type).s)
        << c.major << "." << c.minor << "." << c.build;
  }
}

// There is no trim or padding field here, because ConvertVersionText derives both from klass and
// type.
struct DisplayCase {
  int32_t klass, type;
  uint64_t major, minor, build;
  const char* text;
};

// Rows with minor 20 can't tell one trimmed zero from three, since "0020" ends in a single zero;
// the minor 5000 rows do, giving "500" for type 2213 and "5" for 2214.
TEST(update_versions, DisplayVersions) {
  const DisplayCase cases[] = {
      // Pattern numbers (klass 3, minor 0, build 0).
      {3, 4, 1653000, 0, 0, "16.530.00"},
      {3, 4, 53000, 0, 0, "0.530.00"},
      {3, 0x48040066, 1653000, 0, 0, "16.530.00"},
      {3, 0x41000000, 99, 0, 0, "0.000.99"},
      {3, 0x48000100, 1234567, 0, 0, "12.34567"},
      {3, 0x48040181, 123456789, 0, 0, "12.34567.89"},
      {3, 0x04000000, 1234, 0, 0, "1.234"},
      {3, 0x04000001, 1234, 0, 0, "1.234"},
      {3, 0x40000010, 1234, 0, 0, "12.34"},
      {3, 0x800, 1234, 0, 0, "1234"},
      // A build makes it an ordinary version (rule 2).
      {3, 4, 1653000, 0, 1, "1653000.0.1"},
      {3, 4, 6, 5000, 0, "6.5"},
      // Scan engines: right-padded minor, trimmed once.
      {2, 0x48000202, 10, 850, 1234, "10.850.1234"},
      {2, 0x48000228, 10, 85, 0, "10.850"},
      {2, 0x48000229, 10, 85, 0, "10.0085"},  // not a scan engine
      {1, 0x48000202, 10, 85, 0, "10.0085"},  // wrong klass
      // The kxru component trims one zero; other klass 22 types three.
      {22, 2213, 1, 20, 0, "1.002"},
      {22, 2214, 1, 20, 0, "1.002"},
      {22, 2213, 1, 5000, 7, "1.500.7"},
      {22, 2214, 1, 5000, 7, "1.5.7"},
      {7, 1, (uint64_t(1) << 32) + 7, 0, 0, "7.0"},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_STREQ(c.text, ConvertVersionText(c.klass, c.type, c.major, c.minor, c.build).s)
        << "klass " << c.klass << " type " << c.type << " version " << c.major << "." << c.minor
        << "." << c.build;
  }
}

// Every pattern type shown in six-digit groups, and types next to them that
// show the plain number.
TEST(update_versions, SixDigitGroupPatternTypes) {
  // 1653000 splits from the right into two digits, three digits and the rest. The literals must
  // share one type for the list to be deduced, so each has to fit in an int.
  for (int32_t type : {4, 0x20000020, 0x20000040, 0x20000400, 0x40800000, 0x41000000, 0x48020000,
                       0x48040024, 0x48040025, 0x48040066, 0x48040193}) {
    EXPECT_STREQ("16.530.00", ConvertVersionText(3, type, 1653000, 0, 0).s) << type;
  }
  for (int32_t type : {3, 5, 0x20000001, 0x20000021, 0x48040026, 0x48040192, 0x48008000}) {
    EXPECT_STREQ("1653000", ConvertVersionText(3, type, 1653000, 0, 0).s) << type;
  }
}

TEST(update_versions, ScanEngines) {
  for (int32_t type : {0x48000202, 0x48000203, 0x48000225, 0x48000226, 0x48000227, 0x48000228}) {
    EXPECT_TRUE(IsScanEngine(2, type)) << type;
    EXPECT_FALSE(IsScanEngine(3, type)) << type;
  }
  // Lies between accepted types, so a plain range check from 0x48000202 to 0x48000228 would fail
  // here.
  EXPECT_FALSE(IsScanEngine(2, 0x48000204));
}

TEST(update_versions, PushesLuaStrings) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(nullptr, L);
  // Each call leaves one string on the stack, so the first result is read at -2 and the second at
  // -1.
  FormatVersion(L, 6, 5000, 0, 3, true, 0);
  ConvertVersionFormatUR2UI(L, 3, 4, 1653000, 0, 0);
  EXPECT_EQ(std::string("6.5.0"), lua_tostring(L, -2));
  EXPECT_EQ(std::string("16.530.00"), lua_tostring(L, -1));
  // Closing comes last because the strings read above belong to the state.
  lua_close(L);
}

}  // namespace
