// The status triple and the text conversions between Lua strings and the relay
// library's wide strings.
//
// Most functions of the module return three values: true when the relay status
// is greater than 0 (else nil, or the data or nil for functions returning
// data), the status as a Lua integer, and the relay library's text for it.
#pragma once

#include <cstddef>

#include "vurrelay.h"

struct lua_State;

namespace update {

// Room reserved for a status text. The relay library is not told the size; its
// texts fit in VURRELAY_STATUS_TEXT_MAX characters, and the rest is margin.
constexpr size_t kStatusTextRoom = 256;
static_assert(kStatusTextRoom > VURRELAY_STATUS_TEXT_MAX, "room for every status text");

// Pushes true (status > 0) or nil, then the status and its text; returns 3.
int Dostatus(lua_State* L, VURRELAY_Status status);

// Pushes the status as an integer and its text (see pushstringWtoA).
void LuaPushstatus(lua_State* L, VURRELAY_Status status);

// Pushes nil for a null pointer, otherwise a Lua string with one byte per wide
// character, in which every character with a code of 128 or more is '?'.
void PushstringWtoA(lua_State* L, const wchar_t* text);

// A new NUL-terminated wide copy with one wide character per byte (no decoding;
// exact for ASCII). Null for a null argument or when memory runs out. Free it
// with FreeWide (or WipeAndFreeWide for secrets).
wchar_t* AtoW(const char* text);

// The same for the Lua string or number at `index`; null for any other value.
wchar_t* LuaToW(lua_State* L, int index);

// free() of a wide string; null is fine.
void FreeWide(wchar_t* text);

// Overwrites a wide string with zeros, in a way the compiler cannot drop, before
// freeing it. For passwords.
void WipeAndFreeWide(wchar_t* text);

}  // namespace update
