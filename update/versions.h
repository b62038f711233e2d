// Display forms of component versions.
//
// The relay library gives every entity four unsigned 64-bit numbers (major,
// minor, build, revision). Users see them in a form that depends on what the
// entity is: patterns are one large number split into digit groups, scan engines
// and everything else show major, a four-place minor fraction and a build. The
// revision is never shown.
//
// The text functions are pure and never touch Lua; the Push* functions push the
// same texts onto a Lua stack. All texts fit in VersionText.
#pragma once

#include <cstdint>

struct lua_State;

namespace update {

// A version text, NUL-terminated. Trivially destructible, so it may live in a
// frame that a Lua error crosses.
struct VersionText {
  char s[96];
};

// MINOR_VERSION_TYPE: which minor formatter FormatVersion uses. Any value other
// than MINOR_VERSION_RIGHT_PADDED acts as MINOR_VERSION_FRACTION.
enum { MINOR_VERSION_FRACTION = 0, MINOR_VERSION_RIGHT_PADDED = 1 };

// The minor number as a fraction of four decimal places: "0" for 0, otherwise at
// least four digits zero-padded on the left (5 -> "0005"), then at most `trim`
// trailing zeros removed. Only the low 32 bits of `minor` are used.
VersionText FormatMinorVersion(uint64_t minor, int trim);

// The minor number zero-padded on the right to four digits (5 -> "5000",
// 0 -> "0000"), then at most `trim` trailing zeros removed. Low 32 bits only.
VersionText FormatMinorVersion2(uint64_t minor, int trim);

// major "." minor-text, then "." build when build is not 0 or forceBuild is set.
// Numbers are the low 32 bits of each field, unsigned.
VersionText FormatVersionText(uint64_t major, uint64_t minor, uint64_t build, int trim,
                              bool forceBuild, int minorVersionType);

// klass 2 with one of the six scan-engine types.
bool IsScanEngine(int32_t klass, int32_t type);

// The display version of an entity (pattern numbers, scan engines, the "kxru"
// component and the default form).
VersionText ConvertVersionText(int32_t klass, int32_t type, uint64_t major, uint64_t minor,
                               uint64_t build);

// Lua forms: push the texts above as Lua strings.
void FormatVersion(lua_State* L, uint64_t major, uint64_t minor, uint64_t build, int trim,
                   bool forceBuild, int minorVersionType);
void ConvertVersionFormatUR2UI(lua_State* L, int32_t klass, int32_t type, uint64_t major,
                               uint64_t minor, uint64_t build);

}  // namespace update
