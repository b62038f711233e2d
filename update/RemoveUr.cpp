// removeur: clearing a repository's downloaded packages.
#include "RemoveUr.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>

#include "LuaApi.h"

namespace update {
namespace {

const char kEmptyServerIni[] = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";

bool EndsWith(const char* s, size_t len, const char* suffix) {
  const size_t n = strlen(suffix);
  return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

bool IsCandidate(const char* name) {
  const size_t len = strlen(name);
  return len > 10 && EndsWith(name, len, ".zip") && !EndsWith(name, len, "_merged.zip");
}

// io.open(name, mode) through the state's global io table; leaves the file
// handle (or nil) on the stack.
void OpenWithLuaIo(lua_State* L, int io, const char* name, const char* mode) {
  lua_getfield(L, io, "open");
  lua_pushstring(L, name);
  lua_pushstring(L, mode);
  lua_call(L, 2, 1);
}

// io.close(file) for the file handle at the top; pops it.
void CloseWithLuaIo(lua_State* L, int io) {
  lua_getfield(L, io, "close");
  lua_insert(L, -2);
  lua_call(L, 1, 0);
}

}  // namespace

int l_removeur(lua_State* L) {
  if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "expected repository path");
  const bool hasKeep = !lua_isnoneornil(L, 2);
  if (hasKeep && !lua_isfunction(L, 2)) return luaL_argerror(L, 2, "expected function");
  size_t pathLen = 0;
  const char* path = lua_tolstring(L, 1, &pathLen);
  const char* sep = pathLen > 0 && path[pathLen - 1] == '/' ? "" : "/";

  lua_getglobal(L, "io");
  const int io = lua_gettop(L);
  const char* serverIni = lua_pushfstring(L, "%s%sserver.ini", path, sep);
  OpenWithLuaIo(L, io, serverIni, "r");
  if (lua_isnil(L, -1)) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s is not a repository", path);
    return 2;
  }
  CloseWithLuaIo(L, io);

  OpenWithLuaIo(L, io, serverIni, "w");
  if (!lua_isnil(L, -1)) {
    lua_getfield(L, -1, "write");
    lua_pushvalue(L, -2);
    lua_pushlstring(L, kEmptyServerIni, sizeof kEmptyServerIni - 1);
    lua_call(L, 2, 0);
    CloseWithLuaIo(L, io);
  } else {
    lua_pop(L, 1);
  }

  const char* packages = lua_pushfstring(L, "%s%spackages", path, sep);
  DIR* dir = opendir(packages);
  if (dir == nullptr) {
    lua_pushboolean(L, 1);
    return 1;
  }
  const int top = lua_gettop(L);
  while (const dirent* entry = readdir(dir)) {
    if (!IsCandidate(entry->d_name)) continue;
    const char* full = lua_pushfstring(L, "%s/%s", packages, entry->d_name);
    bool keep = false;
    if (hasKeep) {
      lua_pushvalue(L, 2);
      lua_pushvalue(L, -2);
      lua_pcall(L, 1, 1, 0);  // an error value counts like an answer
      keep = lua_toboolean(L, -1);
    }
    if (!keep) unlink(full);  // a file that cannot be deleted is left alone
    lua_settop(L, top);
  }
  closedir(dir);
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace update
