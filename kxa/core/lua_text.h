// Pushing C++ text onto a Lua stack without letting a Lua error cross C++ frames.
//
// lua_pushlstring raises on memory exhaustion; called directly from a frame that
// holds a std::string, that error would longjmp over its destructor. This pushes
// through lua_pcall instead.
#pragma once

#include <string>

struct lua_State;

namespace KxaCore {

// LUA_OK leaves the text on the stack; otherwise the error message is left there
// (to raise once the caller's C++ objects are gone).
int PushTextProtected(lua_State* L, const std::string& text);

}  // namespace KxaCore
