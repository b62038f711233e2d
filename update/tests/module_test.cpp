// update.so loaded with require into two Lua states of one process, as the
// agent would: the module takes the Lua API from this process, and both module
// tables work alike.
#include <gtest/gtest.h>

#include <string>

#include "lua_api.h"

namespace {

lua_State* StateWithModule() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const std::string script =
      std::string("package.cpath = '") + UPDATE_MODULE_DIR + "/?.so'\nupdate = require('update')";
  if (luaL_dostring(L, script.c_str()) != LUA_OK) {
    ADD_FAILURE() << lua_tostring(L, -1);
  }
  return L;
}

std::string Eval(lua_State* L, const std::string& expression) {
  if (luaL_dostring(L, ("return " + expression).c_str()) != LUA_OK) return lua_tostring(L, -1);
  const char* text = lua_tostring(L, -1);
  std::string result = text ? text : "<not a string>";
  lua_settop(L, 0);
  return result;
}

TEST(update_module, TwoStatesOfOneProcess) {
  lua_State* first = StateWithModule();
  lua_State* second = StateWithModule();
  const char* expressions[] = {
      "update.toproduct('c3t4v1.5.1034l1')",
      "update.tocomponent('c22t2213v1.002').friendly",
      "select(3, update.startup())",
      "tostring(update.ok('7'))",
      "update.version().string",
      "select(3, update.shutdown())",
  };
  for (const char* e : expressions) EXPECT_EQ(Eval(first, e), Eval(second, e)) << e;
  EXPECT_EQ("c3t4v1.5.1034l1p-1r-1o-1", Eval(second, expressions[0]));
  EXPECT_EQ("success", Eval(second, expressions[2]));
  lua_close(first);
  EXPECT_EQ("kxru", Eval(second, expressions[1]));
  lua_close(second);
}

}  // namespace
