// A Lua C module for the agent's tests: writes through the wxWidgets log of
// the process that loaded it (the agent's disk log), taking the Lua API and
// wxWidgets from that process.
//
//   logprobe.message(text)  logs text at the Message level
#include <wx/log.h>
#include <lua.hpp>

namespace {

int l_message(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  wxLogMessage("%s", wxString::FromUTF8(text));
  return 0;
}

// Lua C functions are named l_ and the name this table gives Lua.
const luaL_Reg kFunctions[] = {
    {"message", l_message},
    {nullptr, nullptr},
};

}  // namespace

// Name fixed by Lua's loader: require computes luaopen_<module>.
extern "C" __attribute__((visibility("default"))) int luaopen_logprobe(lua_State* L) {
  luaL_newlib(L, kFunctions);
  return 1;
}
