// The status triple and wide-string conversions.
#include "status.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lua_api.h"

namespace update {

// Zero counts as failure along with the negatives: status 0 or -4 puts nil first, while the number
// and text still follow.
int Dostatus(lua_State* L, VURRELAY_Status status) {
  if (status > 0)
    lua_pushboolean(L, 1);
  else
    lua_pushnil(L);
  LuaPushstatus(L, status);
  return 3;
}

void LuaPushstatus(lua_State* L, VURRELAY_Status status) {
  // Going through a signed 32-bit value keeps a negative status negative in Lua's wider integer.
  lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int32_t>(status)));
  wchar_t text[kStatusTextRoom] = {};
  VURRELAY_GetStatusMessage(text, status);
  // Gives the scan in PushstringWtoA a terminator inside the array even if the last slot was
  // written.
  text[kStatusTextRoom - 1] = L'\0';
  PushstringWtoA(L, text);
}

void PushstringWtoA(lua_State* L, const wchar_t* text) {
  if (text == nullptr) {
    lua_pushnil(L);
    return;
  }
  // The buffer may keep pieces on the Lua stack, so nothing else is pushed before luaL_pushresult.
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // The unsigned cast turns a negative wchar_t into a large code, which becomes '?' instead of
    // passing the test below 128.
    const unsigned long code = static_cast<unsigned long>(static_cast<uint32_t>(*p));
    luaL_addchar(&b, code >= 128 ? '?' : static_cast<char>(code));
  }
  luaL_pushresult(&b);
}

wchar_t* AtoW(const char* text) {
  if (text == nullptr) return nullptr;
  // A Lua string with an embedded zero byte is cut there.
  const size_t len = strlen(text);
  wchar_t* wide = static_cast<wchar_t*>(malloc((len + 1) * sizeof(wchar_t)));
  if (wide == nullptr) return nullptr;
  // Without the unsigned char step, byte 0xC3 could widen to a negative value instead of 195.
  for (size_t i = 0; i < len; ++i)
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  wide[len] = L'\0';
  return wide;
}

wchar_t* LuaToW(lua_State* L, int index) {
  if (!lua_isstring(L, index)) return nullptr;
  // A number is converted where it sits; callers pass stack copies or arguments.
  return AtoW(lua_tostring(L, index));
}

void FreeWide(wchar_t* text) { free(text); }

void WipeAndFreeWide(wchar_t* text) {
  if (text == nullptr) return;
  // wcslen needs the text intact, so the length is taken before the wipe.
  explicit_bzero(text, wcslen(text) * sizeof(wchar_t));
  free(text);
}

}  // namespace update
