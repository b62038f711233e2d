// kxa_core_smoke: builds a domain, requires a Lua module from the archive
// beside the program through the domain's loader and lets it show the domain.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <lua.hpp>
#include <wx/init.h>
#include <wx/sstream.h>
#include <wx/stream.h>

#include "kxa/core/dom.h"
#include "kxa/core/dom_lua.h"
#include "kxa/core/lua_interpreter.h"

namespace {

// Runs one Lua script against a freshly filled domain and turns the script's result into the exit
// status. Paths and the archive location derive from the executable's directory, and the domain is
// published as Lua globals with its loader registered before the script requires its module.
// Script output goes through a wx stream onto C stdout.
class StdoutStream : public wxOutputStream {
 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    size_t n = fwrite(buffer, 1, size, stdout);
    // Flushing per write puts script output ahead of any later stderr message, even when stdout is
    // a pipe or file.
    fflush(stdout);
    return n;
  }
};

// The program's own directory.
std::string BinDirectory(const char* argv0) {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string takes its length from n. If it fails, argv[0]
  // stands in, and a bare name without a slash yields ".".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

}  // namespace

int main(int, char** argv) {
  wxInitializer init;
  if (!init.IsOk()) return 1;
  const std::string bin = BinDirectory(argv[0]);

  KxaCore::DomPtr dom(KxaCore::CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.name", "kxa_core_smoke");
  dom->Set("app.path.bin", bin);
  dom->Set("app.path.work", bin + "/work");
  dom->Set("app.lua.zippath", bin + "/kxa_core/kxa_core_smoke.kxe");
  dom->Set("smoke.answer", int64_t{42});
  dom->Set("smoke.enabled", true);

  KxaCore::CLuaInterpreter lua(false, "kxa_core_smoke.lua", true);
  lua_State* L = lua.L();
  if (lua.SetPackagePaths(bin, "", "") != 0) {
    fprintf(stderr, "cannot set the package paths: %s\n", lua_tostring(L, -1));
    return 1;
  }
  KxaCore::PushDomObject(L, dom.get());
  // Each lua_setglobal pops one value, so the object is duplicated to serve both names.
  lua_pushvalue(L, -1);
  lua_setglobal(L, "dom0");
  lua_setglobal(L, "dom");
  dom->RegisterLoader(L);

  wxStringInputStream in("return require('smoke.hello').run(dom)");
  StdoutStream out;
  if (lua.RunScript(in, 0, 1, "kxa_core_smoke", out) != 0) {
    fprintf(stderr, "%s\n", static_cast<const char*>(lua.GetErrorInfo().utf8_str()));
    return 1;
  }
  const int status = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  printf("back in C++: smoke.visited = %s, status %d\n", dom->Get("smoke.visited").c_str(), status);
  return status;
}
