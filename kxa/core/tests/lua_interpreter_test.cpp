// CLuaInterpreter: RunScript results and errors, print capture, package paths.
#include "kxa/core/lua_interpreter.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <lua.hpp>

#include "archive_fixture.h"

using KxaCore::CLuaInterpreter;

namespace {

// Registered while the program's static objects are set up, so it is in place before
// RUN_ALL_TESTS; gtest owns the environment and deletes it.
const auto* const kWx = ::testing::AddGlobalTestEnvironment(new KxaTest::WxEnvironment);

// Holds the return value of RunScript together with the bytes the script printed during that one
// call.
struct Captured {
  int status;
  std::string output;
};

// Arguments must already lie on the Lua stack, the last one on top, and nargs must match their
// number. Results stay on the stack for the caller to read and pop. Each call gets its own output
// stream, and the output is returned for a failing script too.
Captured RunChunk(CLuaInterpreter& lua, const std::string& code, int nargs = 0, int nresults = 0,
                  const wxString& name = "chunk") {
  wxStringInputStream in(wxString::FromUTF8(code.c_str()));
  wxMemoryOutputStream out;
  int status = lua.RunScript(in, nargs, nresults, name, out);
  // The string needs its full size first, because CopyTo fills existing memory and does not grow
  // it.
  std::string text(out.GetLength(), '\0');
  out.CopyTo(&text[0], text.size());
  return {status, text};
}

TEST(core_lua_interpreter, OpensTheStandardLibraries) {
  CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
  ASSERT_NE(lua.L(), nullptr);
  // The library's name is the assert message, so a missing one is named in GetErrorInfo when the
  // check below fails.
  auto r = RunChunk(lua,
                    "for _, n in ipairs{'string','table','math','io','os','package','coroutine',"
                    "'debug','bit32'} do assert(type(_G[n]) == 'table', n) end");
  EXPECT_EQ(r.status, 0) << lua.GetErrorInfo();
}

TEST(core_lua_interpreter, LeavesTheRequestedResults) {
  CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
  lua_State* L = lua.L();
  lua_pushinteger(L, 99);  // below the call: must survive
  const int base = lua_gettop(L);

  // The script returns two values but one is requested, so 'x' is dropped and the stack grows by
  // one, not two.
  EXPECT_EQ(RunChunk(lua, "return 6 * 7, 'x'", 0, 1).status, 0);
  ASSERT_EQ(lua_gettop(L), base + 1);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  lua_pop(L, 1);

  // Pushed in order, so a is 6 and b is 7. The call takes both away and leaves two results: 42 at
  // -2 and 13 at -1, hence base + 2 and not base + 4.
  lua_pushinteger(L, 6);
  lua_pushinteger(L, 7);
  EXPECT_EQ(RunChunk(lua, "local a, b = ...; return a * b, a + b", 2, 2).status, 0);
  ASSERT_EQ(lua_gettop(L), base + 2);
  EXPECT_EQ(lua_tointeger(L, -2), 42);
  EXPECT_EQ(lua_tointeger(L, -1), 13);
  lua_pop(L, 2);

  // LUA_MULTRET keeps whatever the script returns, here three values; the caller then has to work
  // out their number from the stack height.
  EXPECT_EQ(RunChunk(lua, "return 1, 2, 3", 0, LUA_MULTRET).status, 0);
  EXPECT_EQ(lua_gettop(L), base + 3);
  lua_settop(L, base);

  EXPECT_EQ(RunChunk(lua, "return", 0, 1).status, 0);  // missing results are nil
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
  // After all four calls and their pops, the value pushed at the start is on top again.
  EXPECT_EQ(lua_tointeger(L, -1), 99);
  EXPECT_TRUE(lua.GetErrorInfo().empty());
}

TEST(core_lua_interpreter, ReportsErrorsWithTheirPlace) {
  struct Case {
    const char* code;
    // A plain name and one with a leading '@' both have to appear in messages as the bare name
    // followed by the line, without the '@' and without Lua's [string "..."] form.
    const wxString name;
    int status;
    std::vector<std::string> expected;  // parts of GetErrorInfo
  };
  // The cases cover a script that does not compile, errors raised at run time with a traceback
  // through nested functions, and error values that are not strings. A table without __tostring is
  // described by its type; one with it supplies its own text.
  const Case cases[] = {
      {"x = = 1", "app.lua", LUA_ERRSYNTAX, {"app.lua:1:"}},
      {"local t = {}\nreturn t.a.b", "app.lua", LUA_ERRRUN, {"app.lua:2:", "stack traceback:"}},
      {"local function inner() error('boom') end\nlocal function outer() inner() end\nouter()",
       "app.lua",
       LUA_ERRRUN,
       {"app.lua:1: boom", "stack traceback:", "in function 'inner'", "app.lua:2:"}},
      {"error({})", "app.lua", LUA_ERRRUN, {"(error object is a table value)"}},
      {"error(setmetatable({}, {__tostring = function() return 'custom' end}))",
       "app.lua",
       LUA_ERRRUN,
       {"custom"}},
      {"error('at file')", "@/opt/a/main.lua", LUA_ERRRUN, {"/opt/a/main.lua:1: at file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new state for each case keeps stack heights and error texts of one case out of the next.
    CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
    lua_State* L = lua.L();
    // The 5 belongs to the caller and must survive, the 6 is the argument. The height is 2 before
    // the call and 1 after it, even for the syntax error, where the script never ran and could not
    // take its argument.
    lua_pushinteger(L, 5);
    lua_pushinteger(L, 6);  // one argument for the chunk
    auto r = RunChunk(lua, c.code, 1, 1, c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(lua_gettop(L), 1) << "the argument is consumed, nothing else is left";
    const std::string info(lua.GetErrorInfo().utf8_str());
    for (const auto& part : c.expected) EXPECT_NE(info.find(part), std::string::npos) << info;
    EXPECT_EQ(RunChunk(lua, "return 1", 0, 0).status, 0);
    EXPECT_TRUE(lua.GetErrorInfo().empty()) << "a success clears the last error";
  }
}

TEST(core_lua_interpreter, PrintWritesToTheStreamOfTheCall) {
  // The stock interpreter's print is the reference for the format.
  const std::string code =
      "print(1, 'a', nil, true, 2.5) print() print(setmetatable({}, "
      "{__tostring = function() return 'T' end}))";
  std::string expected;
  // For this script the reference output is the first values joined by tabs, then an empty line,
  // then T.
  ASSERT_EQ(KxaTest::Run({KXA_LUA52, "-e", code}, &expected), 0);

  CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
  auto r = RunChunk(lua, code);
  EXPECT_EQ(r.status, 0) << lua.GetErrorInfo();
  EXPECT_EQ(r.output, expected);

  // A new stream is passed here, so the text of the first call must not show up again.
  auto second = RunChunk(lua, "print('second')");
  EXPECT_EQ(second.output, "second\n");

  // Output written before an error stays; the error is print's own.
  auto failing = RunChunk(lua, "print('before') tostring = function() return {} end print('x')");
  // The script replaces the global tostring between two prints, so print has to look it up at each
  // call. The replacement stays in this state, which is why this step comes last.
  EXPECT_EQ(failing.status, LUA_ERRRUN);
  EXPECT_EQ(failing.output, "before\n");
  EXPECT_NE(lua.GetErrorInfo().Find("'tostring' must return a string to 'print'"), wxNOT_FOUND);
}

// A trailing ';' adds no empty entry: "a;b;" gives a and b, and an empty text gives nothing.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> out;
  std::string entry;
  std::istringstream in(path);
  while (std::getline(in, entry, ';')) out.push_back(entry);
  return out;
}

// The given entries first, then those below bin, then Lua's compiled-in
// defaults without any entry relative to the current directory.
TEST(core_lua_interpreter, PackagePathsCombineTheirParts) {
  struct Case {
    // The heads end in ';' because the defaults follow directly. An empty head means that the
    // value consists of the defaults alone.
    std::string bin, path, cpath, wantPathHead, wantCpathHead;
  };
  // In the last case bin is empty, so no entries are made from it; otherwise "/?.lua" would point
  // at the root directory.
  const Case cases[] = {
      {"/opt/b", "", "", "/opt/b/?.lua;/opt/b/lua/?.lua;", "/opt/b/lib/?.so;/opt/b/?.so;"},
      {"/opt/b", "/p/?.lua;/q/?.lua", "/c/?.so", "/p/?.lua;/q/?.lua;/opt/b/?.lua;/opt/b/lua/?.lua;",
       "/c/?.so;/opt/b/lib/?.so;/opt/b/?.so;"},
      {"", "/p/?.lua", "", "/p/?.lua;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin + "|" + c.path + "|" + c.cpath);
    CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
    lua.SetPackagePaths(c.bin, c.path, c.cpath);
    lua.SetPackagePaths(c.bin, c.path, c.cpath);  // a second call replaces, never appends
    ASSERT_EQ(RunChunk(lua, "return package.path, package.cpath", 0, 2).status, 0);
    // The script returned path first, so it lies at -2 and cpath at -1.
    const std::pair<std::string, std::string> got[] = {
        {lua_tostring(lua.L(), -2), c.wantPathHead}, {lua_tostring(lua.L(), -1), c.wantCpathHead}};
    // Taken from the Lua headers, so the expectation follows the configuration Lua was built with.
    const char* defaults[] = {LUA_PATH_DEFAULT, LUA_CPATH_DEFAULT};
    for (int i = 0; i < 2; ++i) {
      const std::string& value = got[i].first;
      const std::string& head = got[i].second;
      ASSERT_EQ(value.compare(0, head.size(), head), 0) << value;
      std::vector<std::string> want;
      // Searching backwards from position 0 can match only at the start, so "./?.lua" is left out
      // while an entry with "./" further in is kept.
      for (const std::string& e : Entries(defaults[i]))
        if (e.rfind("./", 0) != 0) want.push_back(e);
      EXPECT_EQ(Entries(value.substr(head.size())), want) << value;
    }
  }
}

// A module in the current directory is never found: the program may have
// been started from a directory that others can write to.
TEST(core_lua_interpreter, NothingIsLoadedFromTheCurrentDirectory) {
  KxaTest::TempDir cwd;
  KxaTest::WriteFile(cwd / "here.lua", "return 'from the current directory'");
  // The current directory belongs to the whole process, so it is saved here and put back below.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
  lua.SetPackagePaths("/nonexistent/bin", "", "");
  // The extra parentheses cut pcall's results to the first, so a failed require gives false with
  // status 0. Any other status is a different error and must not pass for a module that was not
  // found.
  const auto r = RunChunk(lua, "return (pcall(require, 'here'))", 0, 1);
  // Changed back before the checks on the result, since a failing ASSERT leaves the test at once
  // and later tests would run in the wrong directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_EQ(r.status, 0) << lua.GetErrorInfo();
  EXPECT_FALSE(lua_toboolean(lua.L(), -1));
}

// The caller holds C++ texts while it calls, so a failure must come back as
// a status with the message on the stack, never as a raised error.
TEST(core_lua_interpreter, PackagePathsFailureIsReturnedNotRaised) {
  CLuaInterpreter lua("t", CLuaInterpreter::kNoLibraries);  // no package library
  lua_State* L = lua.L();
  ASSERT_NE(L, nullptr);
  const int top = lua_gettop(L);
  EXPECT_EQ(lua.SetPackagePaths("/opt/b", "/p/?.lua", "/c/?.so"), LUA_ERRRUN);
  // A failure leaves exactly one value, the message, and the caller has to pop it.
  ASSERT_EQ(lua_gettop(L), top + 1);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("the package library is not open"),
            std::string::npos);
  lua_pop(L, 1);

  CLuaInterpreter full("t", CLuaInterpreter::kStandardLibraries);
  // A success leaves nothing on the stack, so callers pop only after a nonzero status.
  const int fullTop = lua_gettop(full.L());
  EXPECT_EQ(full.SetPackagePaths("/opt/b", "", ""), 0);
  EXPECT_EQ(lua_gettop(full.L()), fullTop);
}

TEST(core_lua_interpreter, RequireFindsModulesBelowBin) {
  KxaTest::TempDir bin;
  // Made first, since inner.lua is written into it.
  ASSERT_EQ(mkdir((bin / "lua").c_str(), 0755), 0);
  KxaTest::WriteFile(bin / "top.lua", "return 'top'");
  KxaTest::WriteFile(bin / "lua/inner.lua", "return 'inner'");
  CLuaInterpreter lua("t", CLuaInterpreter::kStandardLibraries);
  lua.SetPackagePaths(bin.path(), "", "");
  // Each module sits in only one of the two places below bin, so the joined text proves that both
  // entries are searched.
  auto r = RunChunk(lua, "return require('top') .. require('inner')", 0, 1);
  ASSERT_EQ(r.status, 0) << lua.GetErrorInfo();
  EXPECT_STREQ(lua_tostring(lua.L(), -1), "topinner");
}

}  // namespace
