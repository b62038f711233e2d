// The relay event callback.
#include "events.h"

#include "context.h"
#include "lua_api.h"
#include "status.h"

namespace update {
namespace {

// Protected body: (options table, event type, message pointer) -> the
// handler's first result, or false when the options table has no handler for
// the event. Everything that may raise or allocate runs in here, so no Lua
// error unwinds through the relay library.
int CallHandler(lua_State* L) {
  const int type = static_cast<int>(lua_tointeger(L, 2));
  const VURRELAY_EventMessage* message =
      static_cast<const VURRELAY_EventMessage*>(lua_touserdata(L, 3));
  const char* name = EventName(type);
  lua_getfield(L, 1, name);
  if (!lua_isfunction(L, -1)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_createtable(L, 0, 4);
  lua_pushstring(L, name);
  lua_setfield(L, -2, "type");
  if (message != nullptr) {
    lua_pushnumber(L, static_cast<lua_Number>(message->total));
    lua_setfield(L, -2, "total");
    lua_pushnumber(L, static_cast<lua_Number>(message->finished));
    lua_setfield(L, -2, "finished");
    if (message->information != nullptr) {
      PushstringWtoA(L, message->information);
      lua_setfield(L, -2, "information");
    }
  }
  lua_call(L, 1, 1);
  return 1;
}

}  // namespace

int Callback(VURRELAY_EventType type, VURRELAY_EventMessage* message, void* user) {
  lua_State* L = static_cast<lua_State*>(user);
  if (L == nullptr || !lua_checkstack(L, 8)) return 1;
  const int top = lua_gettop(L);
  if (!lua_istable(L, kOptionsArg)) return 1;
  // None of these pushes allocates (a light C function, a copy, an integer, a
  // light userdata), so nothing can raise before the protected call.
  lua_pushcfunction(L, CallHandler);
  lua_pushvalue(L, kOptionsArg);
  lua_pushinteger(L, static_cast<lua_Integer>(type));
  lua_pushlightuserdata(L, message);
  lua_pcall(L, 3, 1, 0);  // an error value counts like an answer
  const bool answer = lua_toboolean(L, -1) != 0;
  lua_settop(L, top);
  return answer ? 0 : 1;
}

}  // namespace update
