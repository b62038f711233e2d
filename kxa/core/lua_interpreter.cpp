#include "kxa/core/lua_interpreter.h"

#include <cstdio>
#include <string>

#include <lua.hpp>

#include "kxa/core/trace.h"

namespace KxaCore {

namespace {

// Message handler of RunScript: the error text with a traceback, as the
// stand-alone interpreter shows it.
int LuaTraceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (msg == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

struct PackagePaths {
  const char* path;
  const char* cpath;
};

// Sets package.path and package.cpath; runs under lua_pcall so that a memory
// error cannot unwind through the C++ frame that owns the texts.
int LuaSetPackagePaths(lua_State* L) {
  const auto* paths = static_cast<const PackagePaths*>(lua_touserdata(L, 1));
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, LUA_LOADLIBNAME);
  if (!lua_istable(L, -1)) return luaL_error(L, "the package library is not open");
  lua_pushstring(L, paths->path);
  lua_setfield(L, -2, "path");
  lua_pushstring(L, paths->cpath);
  lua_setfield(L, -2, "cpath");
  return 0;
}

std::string JoinPath(const std::string& first, const std::string& bin, const char* binTemplates,
                     const char* defaults) {
  std::string result;
  if (!first.empty()) result = first + ";";
  // Without a bin directory the templates would point at the file system root.
  if (!bin.empty()) {
    std::string t(binTemplates);
    for (size_t pos = 0; (pos = t.find("<bin>", pos)) != std::string::npos; pos += bin.size())
      t.replace(pos, 5, bin);
    result += t + ";";
  }
  // The compiled-in defaults end with entries relative to the current
  // directory ("./?.lua", "./?.so"): a program started from a directory
  // others can write to would load their code. They are left out.
  std::string rest(defaults);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(';', start);
    if (end == std::string::npos) end = rest.size();
    const std::string entry = rest.substr(start, end - start);
    if (!entry.empty() && entry.compare(0, 2, "./") != 0) result += entry + ";";
    start = end + 1;
  }
  if (!result.empty() && result.back() == ';') result.pop_back();
  return result;
}

void ReadAll(wxInputStream& in, std::string& text) {
  char buf[8192];
  while (in.IsOk() && !in.Eof()) {
    in.Read(buf, sizeof buf);
    size_t n = in.LastRead();
    if (n == 0) break;
    text.append(buf, n);
  }
}

}  // namespace

// print: the stock print's behaviour, writing to the stream of the running
// RunScript, or to standard output outside of one. Holds no C++ objects, since
// tostring may raise an error.
int LuaInterpreterPrint(lua_State* L) {
  auto* self = static_cast<CLuaInterpreter*>(lua_touserdata(L, lua_upvalueindex(1)));
  int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; i++) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (s == nullptr)
      return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    wxOutputStream* out = self->m_out;
    if (i > 1) {
      if (out)
        out->Write("\t", 1);
      else
        fputs("\t", stdout);
    }
    if (out)
      out->Write(s, len);
    else
      fwrite(s, 1, len, stdout);
    lua_pop(L, 1);
  }
  if (self->m_out)
    self->m_out->Write("\n", 1);
  else {
    fputs("\n", stdout);
    fflush(stdout);
  }
  return 0;
}

CLuaInterpreter::CLuaInterpreter(const wxString& name, Libraries libraries, CallTrace callTrace)
    : m_traceCalls(callTrace == kTraceCalls), m_name(name) {
  m_L = luaL_newstate();
  if (m_L == nullptr) return;
  if (libraries == kStandardLibraries) luaL_openlibs(m_L);
  lua_pushlightuserdata(m_L, this);
  lua_pushcclosure(m_L, LuaInterpreterPrint, 1);
  lua_setglobal(m_L, "print");
}

CLuaInterpreter::~CLuaInterpreter() {
  if (m_L) lua_close(m_L);
}

int CLuaInterpreter::SetPackagePaths(const std::string& bin, const std::string& path,
                                     const std::string& cpath) {
  if (m_L == nullptr) return LUA_ERRMEM;
  if (!lua_checkstack(m_L, 3)) return LUA_ERRMEM;  // nowhere to put even a message
  const std::string fullPath = JoinPath(path, bin, "<bin>/?.lua;<bin>/lua/?.lua", LUA_PATH_DEFAULT);
  const std::string fullCpath =
      JoinPath(cpath, bin, "<bin>/lib/?.so;<bin>/?.so", LUA_CPATH_DEFAULT);
  PackagePaths paths{fullPath.c_str(), fullCpath.c_str()};
  lua_pushcfunction(m_L, LuaSetPackagePaths);
  lua_pushlightuserdata(m_L, &paths);
  // On failure the message stays on the stack for the caller to raise.
  return lua_pcall(m_L, 1, 0, 0);
}

int CLuaInterpreter::RunScript(wxInputStream& in, int nargs, int nresults, const wxString& name,
                               wxOutputStream& out) {
  m_errorInfo.clear();
  if (m_L == nullptr) {
    m_errorInfo = "RunScript: no Lua state (out of memory at creation)";
    return LUA_ERRMEM;
  }
  if (nargs < 0 || lua_gettop(m_L) < nargs) {
    m_errorInfo = "RunScript: fewer values on the stack than arguments";
    return LUA_ERRRUN;
  }
  const int base = lua_gettop(m_L) - nargs;  // the arguments sit above base
  if (m_traceCalls) KXA_TRACE("Lua", "%s: running chunk '%s'", m_name, name);

  std::string code;
  ReadAll(in, code);
  std::string chunkName(name.utf8_str());
  if (chunkName.empty() || (chunkName[0] != '=' && chunkName[0] != '@')) chunkName.insert(0, "=");

  if (!lua_checkstack(m_L, 2 + (nresults == LUA_MULTRET ? 0 : nresults))) {
    lua_settop(m_L, base);
    m_errorInfo = "RunScript: Lua stack overflow";
    return LUA_ERRRUN;
  }
  lua_pushcfunction(m_L, LuaTraceback);
  lua_insert(m_L, base + 1);
  int status = luaL_loadbuffer(m_L, code.data(), code.size(), chunkName.c_str());
  if (status == LUA_OK) {
    lua_insert(m_L, base + 2);  // handler, chunk, arguments
    wxOutputStream* previous = m_out;
    m_out = &out;
    status = lua_pcall(m_L, nargs, nresults, base + 1);
    m_out = previous;
  }
  if (status == LUA_OK) {
    lua_remove(m_L, base + 1);
  } else {
    size_t len = 0;
    const char* msg = lua_tolstring(m_L, -1, &len);
    m_errorInfo = msg ? wxString::FromUTF8(msg, len) : wxString("(error object is not a string)");
    if (m_errorInfo.empty() && len > 0) m_errorInfo = wxString(msg, wxConvISO8859_1, len);
    lua_settop(m_L, base);
  }
  if (m_traceCalls) KXA_TRACE("Lua", "%s: chunk '%s' ended with status %d", m_name, name, status);
  return status;
}

}  // namespace KxaCore
