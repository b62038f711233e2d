#include "kxa/core/dom_lua.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include <lua.hpp>

#include "kxa/core/dom.h"
#include "kxa/core/lua_text.h"

// Lua errors longjmp over these frames: every method takes its arguments with
// luaL_check* first, does its C++ work in a helper that ends before anything
// can raise, and raises only afterwards.

namespace KxaCore {

namespace {

// 0: pushed nil (unset); 1: pushed the text; -1: error message pushed;
// -2: out of memory, nothing pushed.
int PushDomText(lua_State* L, const CDom& dom, const char* name) {
  try {
    CDom::Value value;
    if (!dom.GetValue(name, value)) {
      lua_pushnil(L);
      return 0;
    }
    return PushTextProtected(L, ToText(value)) == LUA_OK ? 1 : -1;
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

template <class T>
int GetTyped(const CDom& dom, const char* name, T& out) {
  try {
    return dom.Get(name, out) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

template <class T>
bool SetTyped(CDom& dom, const char* name, const T& value) {
  try {
    dom.Set(name, value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool SetText(CDom& dom, const char* name, const char* data, size_t size) {
  try {
    dom.Set(name, std::string(data, size));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// dom:Get(name) -> text | nil
int l_Get(lua_State* L) {
  CDom* dom = CheckDomObject(L, 1);
  const char* name = luaL_checkstring(L, 2);
  int rc = PushDomText(L, *dom, name);
  if (rc == -2) return luaL_error(L, "not enough memory");
  if (rc < 0) return lua_error(L);
  return 1;
}

// dom:GetBool(name) -> boolean | nil
int l_GetBool(lua_State* L) {
  CDom* dom = CheckDomObject(L, 1);
  const char* name = luaL_checkstring(L, 2);
  bool value = false;
  int rc = GetTyped(*dom, name, value);
  if (rc < 0) return luaL_error(L, "not enough memory");
  if (rc == 0)
    lua_pushnil(L);
  else
    lua_pushboolean(L, value);
  return 1;
}

// dom:GetInt(name) -> integer | nil
int l_GetInt(lua_State* L) {
  CDom* dom = CheckDomObject(L, 1);
  const char* name = luaL_checkstring(L, 2);
  int64_t value = 0;
  int rc = GetTyped(*dom, name, value);
  if (rc < 0) return luaL_error(L, "not enough memory");
  if (rc == 0)
    lua_pushnil(L);
  else
    lua_pushinteger(L, static_cast<lua_Integer>(value));
  return 1;
}

// dom:Set(name, value): boolean, integer or string.
int l_Set(lua_State* L) {
  CDom* dom = CheckDomObject(L, 1);
  const char* name = luaL_checkstring(L, 2);
  bool ok = false;
  switch (lua_type(L, 3)) {
    case LUA_TBOOLEAN:
      ok = SetTyped(*dom, name, lua_toboolean(L, 3) != 0);
      break;
    case LUA_TNUMBER: {
      lua_Number n = lua_tonumber(L, 3);
      // Only whole numbers inside the 64-bit range are integers.
      if (!(n == std::floor(n) && n >= -9223372036854775808.0 && n < 9223372036854775808.0))
        return luaL_argerror(
            L, 3, lua_pushfstring(L, "boolean, integer or string expected, got number %f", n));
      ok = SetTyped(*dom, name, static_cast<int64_t>(n));
      break;
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, 3, &len);
      ok = SetText(*dom, name, s, len);
      break;
    }
    default:
      return luaL_argerror(
          L, 3,
          lua_pushfstring(L, "boolean, integer or string expected, got %s", luaL_typename(L, 3)));
  }
  if (!ok) return luaL_error(L, "not enough memory");
  return 0;
}

// Domain objects only refer to the domain; collecting one leaves it alone.
int DomGc(lua_State*) { return 0; }

// Lua C functions are named l_ and the name this table gives Lua.
const luaL_Reg kDomMethods[] = {
    {"Get", l_Get}, {"GetBool", l_GetBool}, {"GetInt", l_GetInt},
    {"Set", l_Set}, {nullptr, nullptr},
};

}  // namespace

void EnsureDomClass(lua_State* L) {
  luaL_getmetatable(L, kDomClassName);
  bool exists = lua_istable(L, -1);
  lua_pop(L, 1);
  if (exists) return;
  luaL_newmetatable(L, kDomClassName);  // metatable
  lua_newtable(L);                      // class table
  SLB3::Wrapper<CDom>::Register(L);
  lua_newtable(L);
  lua_setmetatable(L, -2);  // the class table's own, empty metatable
  lua_setfield(L, -2, "__index");
  lua_pushstring(L, kDomClassName);
  lua_setfield(L, -2, "__class");
  lua_pushcfunction(L, DomGc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
}

void PushDomObject(lua_State* L, CDom* dom) {
  if (dom == nullptr) {
    lua_pushnil(L);
    return;
  }
  EnsureDomClass(L);
  auto** slot = static_cast<CDom**>(lua_newuserdata(L, sizeof(CDom*)));
  *slot = dom;
  luaL_setmetatable(L, kDomClassName);
}

CDom* CheckDomObject(lua_State* L, int idx) {
  auto** slot = static_cast<CDom**>(luaL_checkudata(L, idx, kDomClassName));
  luaL_argcheck(L, *slot != nullptr, idx, "domain object without a domain");
  return *slot;
}

}  // namespace KxaCore

void SLB3::Wrapper<KxaCore::CDom>::Register(lua_State* L) {
  luaL_setfuncs(L, KxaCore::kDomMethods, 0);
}
