// Outside text quoted into generated Lua chunks must come back byte for byte
// from the stock Lua 5.2 parser, and never break the line it stands on.
#include <lua.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/lua_quote.h"

namespace {

struct LuaCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using LuaState = std::unique_ptr<lua_State, LuaCloser>;

// Loads "return <literal>, 42" and runs it; the first result's bytes, or a
// text starting with "ERROR: " when the chunk does not load or run, or does
// not give exactly the string and the sentinel that follows it.
std::string RoundTrip(lua_State* L, const std::string& literal) {
  const std::string chunk = "return " + literal + ", 42";
  lua_settop(L, 0);
  if (luaL_loadstring(L, chunk.c_str()) != LUA_OK)
    return std::string("ERROR: load: ") + lua_tostring(L, -1);
  if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
    return std::string("ERROR: run: ") + lua_tostring(L, -1);
  if (lua_gettop(L) != 2 || lua_type(L, 1) != LUA_TSTRING || lua_tointeger(L, 2) != 42)
    return "ERROR: the literal did not end where it should";
  size_t len = 0;
  const char* s = lua_tolstring(L, 1, &len);
  return std::string(s, len);
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "<%02X>", c);
      out += esc;
    }
  }
  return out;
}

std::vector<std::string> Samples() {
  std::vector<std::string> v = {
      "",
      "kx_agent",
      "\"",
      "\\",
      "\\\"",
      "\"\\\"\\",
      "'single' \"double\"",
      "]]",
      "a]]b",
      "[[",
      "[==[ ]==]",
      "x]]..os.exit(3)..[[",
      "\");os.exit(3)--",
      "line\nbreak",
      "cr\rlf\r\n",
      "\n",
      "\r",
      std::string("nul\0inside", 10),
      std::string("\0", 1),
      std::string("\0"
                  "1"
                  "2"
                  "3",
                  4),  // an escape followed by digits
      std::string("\x01"
                  "9"
                  "9",
                  3),
      "\x7f\x80\xff",
      "tab\there\vvtab\fform\bback\aalert",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
      "--[[ comment",
      "%s %d %%",
      "\\z   skipped?",
      "\\x41 \\065",
  };
  for (int c = 0; c < 256; ++c) v.push_back(std::string(1, static_cast<char>(c)));
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  v.push_back(all);
  v.push_back(std::string(all.rbegin(), all.rend()));
  // Each byte followed by each digit: a short escape must not swallow it.
  for (int c = 0; c < 256; c += 17)
    v.push_back(std::string(1, static_cast<char>(c)) + "0123456789");
  std::mt19937 rng(20261220);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 64);
  for (int i = 0; i < 500; ++i) {
    std::string s(length(rng), '\0');
    for (char& ch : s) ch = static_cast<char>(byte(rng));
    v.push_back(s);
  }
  v.push_back(std::string(100000, '\0'));
  v.push_back(std::string(100000, '"'));
  return v;
}

TEST(agent_unit_lua_quote, EveryStringComesBackIdentical) {
  LuaState L(luaL_newstate());
  ASSERT_TRUE(L);
  for (const std::string& s : Samples()) {
    const std::string literal = LuaQuote(s);
    EXPECT_EQ(RoundTrip(L.get(), literal), s) << "text " << Printable(s.substr(0, 80))
                                              << " literal " << Printable(literal.substr(0, 160));
  }
}

TEST(agent_unit_lua_quote, LiteralStaysOnOneLine) {
  for (const std::string& s : Samples()) {
    const std::string literal = LuaQuote(s);
    ASSERT_GE(literal.size(), 2u);
    EXPECT_EQ(literal.front(), '"');
    EXPECT_EQ(literal.back(), '"');
    EXPECT_EQ(literal.find('\n'), std::string::npos) << Printable(s.substr(0, 80));
    EXPECT_EQ(literal.find('\r'), std::string::npos) << Printable(s.substr(0, 80));
    EXPECT_EQ(literal.find('\0'), std::string::npos) << Printable(s.substr(0, 80));
  }
}

TEST(agent_unit_lua_quote, InsideARequireChunkNothingRunsAsCode) {
  // The way the agent loads its application module: the name is the
  // argument of require, whatever it holds.
  LuaState L(luaL_newstate());
  ASSERT_TRUE(L);
  luaL_openlibs(L.get());
  const char* names[] = {"x]]..error('injected')..[[", "x\");error('injected')--",
                         "x\nerror('injected')", "x\\\");error('injected')--"};
  for (const char* name : names) {
    // A require stand-in that hands its argument back.
    const std::string chunk =
        "local require = function(n) return n end; return require(" + LuaQuote(name) + ")";
    lua_settop(L.get(), 0);
    ASSERT_EQ(luaL_loadstring(L.get(), chunk.c_str()), LUA_OK) << Printable(name);
    ASSERT_EQ(lua_pcall(L.get(), 0, 1, 0), LUA_OK)
        << Printable(name) << ": " << lua_tostring(L.get(), -1);
    EXPECT_STREQ(lua_tostring(L.get(), -1), name);
  }
}

}  // namespace
