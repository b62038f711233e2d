/*
 * Pushes a string by handing its address to a small C function that copies the bytes under
 * lua_pcall.
 */
#include "kxa/core/lua_text.h"

#include <lua.hpp>

namespace KxaCore {

namespace {

struct Text {
  const char* data;
  size_t size;
};

int PushText(lua_State* L) {
  const auto* text = static_cast<const Text*>(lua_touserdata(L, 1));
  lua_pushlstring(L, text->data, text->size);
  return 1;
}

}  // namespace

int PushTextProtected(lua_State* L, const std::string& text) {
  Text t{text.data(), text.size()};
  // Neither this push nor the next allocates, so neither can raise outside the protected call.
  lua_pushcfunction(L, PushText);
  lua_pushlightuserdata(L, &t);
  return lua_pcall(L, 1, 1, 0);
}

}  // namespace KxaCore
