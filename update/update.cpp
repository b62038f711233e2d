// update.so: the Lua 5.2 module binding the update-relay library.
//
// require "update" calls luaopen_update, which starts the relay library once
// per process and returns the module table. The module takes the Lua API from
// the process that loads it and finds libvurrelay.so beside itself.
#include <cstdint>

#include "entities.h"
#include "lua_api.h"
#include "numbers.h"
#include "operations.h"
#include "relay_layout.h"
#include "remove_ur.h"
#include "status.h"

namespace update {
namespace {

// 0 until the first luaopen_update has started the relay library; never reset,
// so loading the module into another Lua state does not start it again.
int startup = 0;

int l_startup(lua_State* L) { return Dostatus(L, VURRELAY_Startup(nullptr)); }

int l_shutdown(lua_State* L) { return Dostatus(L, VURRELAY_Shutdown()); }

int AsInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int l_version(lua_State* L) {
  VUR_Version version{};
  const VURRELAY_Status status = VURRELAY_GetVersion(&version);
  if (status <= 0) {
    lua_pushnil(L);
  } else {
    lua_createtable(L, 0, 5);
    lua_pushinteger(L, static_cast<lua_Integer>(version.major));
    lua_setfield(L, -2, "major");
    lua_pushinteger(L, static_cast<lua_Integer>(version.minor));
    lua_setfield(L, -2, "minor");
    lua_pushinteger(L, static_cast<lua_Integer>(version.build));
    lua_setfield(L, -2, "build");
    lua_pushinteger(L, static_cast<lua_Integer>(version.revision));
    lua_setfield(L, -2, "revision");
    lua_pushfstring(L, "%d.%d.%d", AsInt32(version.major), AsInt32(version.minor),
                    AsInt32(version.build));
    lua_setfield(L, -2, "string");
  }
  LuaPushstatus(L, status);
  return 3;
}

// ok(v): the status test for Lua code: v (a number or numeric string) taken as
// a 32-bit int is greater than 0.
int l_ok(lua_State* L) {
  int isNumber = 0;
  const lua_Number n = lua_tonumberx(L, 1, &isNumber);
  const bool ok = isNumber && static_cast<int32_t>(static_cast<uint32_t>(TruncateNumber(n))) > 0;
  lua_pushboolean(L, ok);
  return 1;
}

// Lua C functions are named l_ and the name this table gives Lua.
const luaL_Reg updatelib[] = {
    {"startup", l_startup},
    {"shutdown", l_shutdown},
    {"version", l_version},
    {"tocomponent", l_tocomponent},
    {"toproduct", l_toproduct},
    {"extract", l_extract},
    {"removeur", l_removeur},
    {"list", l_list},
    {"everything", l_everything},
    {"patterns", l_patterns},
    {"patternsExceptMorl", l_patternsExceptMorl},
    {"components", l_components},
    {"ok", l_ok},
    {nullptr, nullptr},
};

}  // namespace
}  // namespace update

// Name fixed by Lua's loader: require computes luaopen_<module>.
extern "C" __attribute__((visibility("default"))) int luaopen_update(lua_State* L) {
  if (update::startup == 0) {
    VURRELAY_Startup(nullptr);  // a failed start is silent; startup() can retry
    update::startup = 1;
  }
  luaL_newlib(L, update::updatelib);
  return 1;
}
