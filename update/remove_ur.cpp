// removeur: clearing a repository's downloaded packages.
#include "remove_ur.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "descriptors.h"
#include "lua_api.h"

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

// The repository folder's "server.ini" (a regular file or a link) and
// "packages" (a folder, not a link), found without following a link.
// Returns the repository's descriptor (or -1 when it is no repository) and
// sets *packages to the open "packages" folder, or -1 when it is missing.
int OpenRepository(const char* path, int* packages) {
  *packages = -1;
  const int repository = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (repository < 0) return -1;
  // A link in server.ini's place is replaced below, never followed.
  const int ini = vurrelay::OpenRegularAt(repository, "server.ini");
  if (ini >= 0 || errno == ELOOP) {
    if (ini >= 0) close(ini);
    *packages = openat(repository, "packages", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (*packages >= 0 || fstatat(repository, "packages", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return repository;
  }
  close(repository);
  return -1;
}

}  // namespace

int l_removeur(lua_State* L) {
  if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "expected repository path");
  const bool hasKeep = !lua_isnoneornil(L, 2);
  if (hasKeep && !lua_isfunction(L, 2)) return luaL_argerror(L, 2, "expected function");
  size_t pathLen = 0;
  const char* path = lua_tolstring(L, 1, &pathLen);
  const char* sep = pathLen > 0 && path[pathLen - 1] == '/' ? "" : "/";

  // Clearing is part of the io-using side of the module: without io it raises.
  lua_getglobal(L, "io");
  if (!lua_istable(L, -1)) return luaL_error(L, "removeur needs the io library");
  int packagesFd = -1;
  const int repository = OpenRepository(path, &packagesFd);
  if (repository < 0) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s is not a repository", path);
    return 2;
  }
  // Replaced by a rename: a link of that name goes, its target stays as it was.
  vurrelay::ReplaceFileAt(repository, "server.ini", std::string(kEmptyServerIni));
  close(repository);

  if (packagesFd < 0) {
    lua_pushboolean(L, 1);
    return 1;
  }
  DIR* dir = fdopendir(packagesFd);
  if (dir == nullptr) {
    close(packagesFd);
    lua_pushboolean(L, 1);
    return 1;
  }
  const char* packages = lua_pushfstring(L, "%s%spackages", path, sep);
  const int top = lua_gettop(L);
  while (const dirent* entry = readdir(dir)) {
    if (!IsCandidate(entry->d_name)) continue;
    lua_pushfstring(L, "%s/%s", packages, entry->d_name);  // the keep function's argument
    bool keep = false;
    if (hasKeep) {
      lua_pushvalue(L, 2);
      lua_pushvalue(L, -2);
      lua_pcall(L, 1, 1, 0);  // an error value counts like an answer
      keep = lua_toboolean(L, -1);
    }
    // Inside the folder opened above; a link is removed, never followed.
    if (!keep) unlinkat(dirfd(dir), entry->d_name, 0);  // one that cannot go is left alone
    lua_settop(L, top);
  }
  closedir(dir);
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace update
