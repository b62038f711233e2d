// The domain in Lua: class "SLB.Dom".
//
// A domain object is a full user value holding a non-owning CDom pointer;
// collecting it never frees the domain. The class metatable (registry name
// "SLB.Dom") holds __index = the class table, __class = "SLB.Dom" and __gc (a
// no-op for such references); the class table has an empty metatable.
// Methods:
//   dom:Get(name)         text, or nil when unset
//   dom:GetBool(name)     boolean, or nil when unset
//   dom:GetInt(name)      integer, or nil when unset or not numeric (Lua 5.2
//                         numbers are doubles: exact up to 2^53)
//   dom:Set(name, value)  boolean, integer (a whole number within the 64-bit
//                         range) or string, stored with that type; anything
//                         else (a fraction included) raises an argument error
//                         naming the type ("... expected, got table")
#pragma once

struct lua_State;

namespace KxaCore {
class CDom;

inline constexpr const char* kDomClassName = "SLB.Dom";

// Makes sure the class exists in L (stack height unchanged).
void EnsureDomClass(lua_State* L);
// Pushes a domain object for dom, or nil when dom is null.
void PushDomObject(lua_State* L, CDom* dom);
// The domain of the object at idx; raises a Lua argument error otherwise.
CDom* CheckDomObject(lua_State* L, int idx);
}  // namespace KxaCore

namespace SLB3 {
template <class T>
struct Wrapper;

template <>
struct Wrapper<KxaCore::CDom> {
  // Sets the domain's methods into the class table on the stack top.
  static void Register(lua_State* L);
};
}  // namespace SLB3
