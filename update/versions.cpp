// Display forms of component versions.
#include "versions.h"

#include <cstdio>
#include <cstring>

#include "lua_api.h"

namespace update {
namespace {

// Works in place and stops at the first digit that is not zero or once `trim` zeros are gone. A
// zero or negative `trim` changes nothing. "0000" becomes "0" with trim 3, but an empty text with
// trim 4.
void TrimZeros(char* s, int trim) {
  size_t len = strlen(s);
  while (trim > 0 && len > 0 && s[len - 1] == '0') {
    s[--len] = '\0';
    --trim;
  }
}

// Patterns number their releases with one large number; these types split it
// into groups of digits for display.
bool IsSixDigitGroupPattern(int32_t type) {
  static const int32_t kTypes[] = {4,          0x20000020, 0x20000040, 0x20000400,
                                   0x40800000, 0x41000000, 0x48020000, 0x48040024,
                                   0x48040025, 0x48040066, 0x48040193};
  for (int32_t t : kTypes)
    if (t == type) return true;
  return false;
}

// `place` must be a power of ten, never 0: Digit(1234567, 100) is 5.
int32_t Digit(uint64_t v, uint64_t place) { return static_cast<int32_t>((v / place) % 10); }
int32_t Quotient(uint64_t v, uint64_t divisor) {
  return static_cast<int32_t>(static_cast<uint32_t>(v / divisor));
}

// The leading Quotient keeps every digit above the split, while the lower digits are printed one
// by one so that zeros among them survive. With a six-digit-group type, 1234567 gives "12.345.67",
// and 1200005 gives "12.000.05".
VersionText PatternNumber(int32_t type, uint64_t v) {
  VersionText out{};
  if (IsSixDigitGroupPattern(type)) {
    snprintf(out.s, sizeof out.s, "%d.%d%d%d.%d%d", Quotient(v, 100000), Digit(v, 10000),
             Digit(v, 1000), Digit(v, 100), Digit(v, 10), Digit(v, 1));
  } else if (type == 0x48000100) {
    // Same split point as above but without the second dot: 1234567 gives "12.34567".
    snprintf(out.s, sizeof out.s, "%d.%d%d%d%d%d", Quotient(v, 100000), Digit(v, 10000),
             Digit(v, 1000), Digit(v, 100), Digit(v, 10), Digit(v, 1));
  } else if (type == 0x48040181) {
    // 1234567890 gives "123.45678.90".
    snprintf(out.s, sizeof out.s, "%d.%d%d%d%d%d.%d%d", Quotient(v, 10000000), Digit(v, 1000000),
             Digit(v, 100000), Digit(v, 10000), Digit(v, 1000), Digit(v, 100), Digit(v, 10),
             Digit(v, 1));
  } else if (type == 0x04000000 || type == 0x04000001) {
    snprintf(out.s, sizeof out.s, "%d.%d%d%d", Quotient(v, 1000), Digit(v, 100), Digit(v, 10),
             Digit(v, 1));
  } else if (type == 0x40000010) {
    // 12345 gives "123.45".
    snprintf(out.s, sizeof out.s, "%d.%d%d", Quotient(v, 100), Digit(v, 10), Digit(v, 1));
  } else {
    snprintf(out.s, sizeof out.s, "%d", Quotient(v, 1));
  }
  return out;
}

}  // namespace

VersionText FormatMinorVersion(uint64_t minor64, int trim) {
  const uint32_t minor = static_cast<uint32_t>(minor64);
  VersionText out{};
  // Without this case 0 would become "0000" and its length would depend on `trim`. The zeroed
  // buffer already supplies the terminator after the single character.
  if (minor == 0) {
    out.s[0] = '0';
    return out;
  }
  // The width is a minimum, so larger numbers keep all their digits. With trim 3, 50 becomes
  // "0050" and then "005", while 5000 becomes "5".
  snprintf(out.s, sizeof out.s, "%04u", minor);
  TrimZeros(out.s, trim);
  return out;
}

VersionText FormatMinorVersion2(uint64_t minor64, int trim) {
  const uint32_t minor = static_cast<uint32_t>(minor64);
  VersionText out{};
  // Each test that holds appends one zero, so 42 passes two and gives "4200", which trim 1
  // shortens to "420". 0 passes all three and gives "0000".
  snprintf(out.s, sizeof out.s, "%u%s%s%s", minor, minor <= 999 ? "0" : "", minor <= 99 ? "0" : "",
           minor <= 9 ? "0" : "");
  TrimZeros(out.s, trim);
  return out;
}

VersionText FormatVersionText(uint64_t major, uint64_t minor, uint64_t build, int trim,
                              bool forceBuild, int minorVersionType) {
  const VersionText minorText = minorVersionType == MINOR_VERSION_RIGHT_PADDED
                                    ? FormatMinorVersion2(minor, trim)
                                    : FormatMinorVersion(minor, trim);
  // A minor text has at most ten digits; the precision tells the compiler so.
  VersionText out{};
  const unsigned buildLow = static_cast<uint32_t>(build);
  // A build of 0 is left out together with its dot unless the caller forces it.
  if (build != 0 || forceBuild)
    snprintf(out.s, sizeof out.s, "%u.%.15s.%u", static_cast<uint32_t>(major), minorText.s,
             buildLow);
  else
    snprintf(out.s, sizeof out.s, "%u.%.15s", static_cast<uint32_t>(major), minorText.s);
  return out;
}

bool IsScanEngine(int32_t klass, int32_t type) {
  // The type values below count only within class 2.
  if (klass != 2) return false;
  switch (type) {
    case 0x48000202:
    case 0x48000203:
    case 0x48000225:
    case 0x48000226:
    case 0x48000227:
    case 0x48000228:
      return true;
    default:
      return false;
  }
}

VersionText ConvertVersionText(int32_t klass, int32_t type, uint64_t major, uint64_t minor,
                               uint64_t build) {
  // This test must come before the general class 3 case. A pattern with a nonzero minor or build
  // is not split into digit groups: major 7, minor 50, build 0 gives "7.005".
  if (klass == 3 && minor == 0 && build == 0) return PatternNumber(type, major);
  if (klass == 3) return FormatVersionText(major, minor, build, 3, false, MINOR_VERSION_FRACTION);
  // Major 5, minor 42, build 0 gives "5.420".
  if (IsScanEngine(klass, type))
    return FormatVersionText(major, minor, build, 1, false, MINOR_VERSION_RIGHT_PADDED);
  // Differs from the default only in trimming one zero instead of three: 5, 1000, 7 gives
  // "5.100.7" here and "5.1.7" below.
  if (klass == 22 && type == 2213)
    return FormatVersionText(major, minor, build, 1, false, MINOR_VERSION_FRACTION);
  return FormatVersionText(major, minor, build, 3, false, MINOR_VERSION_FRACTION);
}

void FormatVersion(lua_State* L, uint64_t major, uint64_t minor, uint64_t build, int trim,
                   bool forceBuild, int minorVersionType) {
  const VersionText text =
      FormatVersionText(major, minor, build, trim, forceBuild, minorVersionType);
  // Lua makes its own copy of the string, so the local buffer may go away on return.
  lua_pushstring(L, text.s);
}

void ConvertVersionFormatUR2UI(lua_State* L, int32_t klass, int32_t type, uint64_t major,
                               uint64_t minor, uint64_t build) {
  const VersionText text = ConvertVersionText(klass, type, major, minor, build);
  lua_pushstring(L, text.s);
}

}  // namespace update
