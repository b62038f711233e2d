// bench_agent_baseline DIR: the start-up that any program of ours linking the
// agent's libraries pays, as the yardstick for kx_agent in bench_agent.
//
// It does only the libraries' own start-up: the wxWidgets console entry
// (wxInitializer), OpenSSL (OPENSSL_init_ssl), SQLite (sqlite3_initialize),
// then one Lua state of the core library that requires the module kx_agent
// from DIR and calls its init, main and shutdown, each as its own chunk like
// the agent does. No command line, domain, configuration, log or threads.
// Exit status: the first non-zero status of the three functions, else 0;
// 1 when a chunk fails (the error goes to standard error), 2 for usage.
#include <cstdio>
#include <string>

#include <openssl/ssl.h>
#include <sqlite3.h>
#include <wx/init.h>
#include <wx/sstream.h>
#include <wx/stream.h>
#include <lua.hpp>

#include "kxa/core/lua_interpreter.h"

namespace {

class StdoutStream : public wxOutputStream {
 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    return fwrite(buffer, 1, size, stdout);
  }
};

// Runs one chunk and returns its result as an integer status (0 for nil and
// non-numbers, as the agent converts it), or -1 when the chunk failed.
int RunChunk(KxaCore::CLuaInterpreter& lua, const char* code, wxOutputStream& out) {
  wxStringInputStream in(code);
  if (lua.RunScript(in, 0, 1, "bench_agent_baseline", out) != 0) {
    fprintf(stderr, "%s\n", static_cast<const char*>(lua.GetErrorInfo().utf8_str()));
    return -1;
  }
  const int status = static_cast<int>(lua_tointeger(lua.L(), -1));
  lua_pop(lua.L(), 1);
  return status;
}

int RunModule(const std::string& dir) {
  KxaCore::CLuaInterpreter lua("kx_agent.lua", KxaCore::CLuaInterpreter::kStandardLibraries);
  if (lua.SetPackagePaths(dir, "", "") != 0) {
    fprintf(stderr, "cannot set the package paths\n");
    return 1;
  }
  StdoutStream out;
  static const char* const kChunks[] = {
      "kxaAppModule = require([[kx_agent]]); return 0",
      "if type(kxaAppModule.init) == 'function' then return kxaAppModule.init(); else return 0; "
      "end;",
      "if type(kxaAppModule.main) == 'function' then return kxaAppModule.main(); else return 0; "
      "end;",
      "if type(kxaAppModule.shutdown) == 'function' then return kxaAppModule.shutdown(); else "
      "return 0; end;",
  };
  for (const char* chunk : kChunks) {
    const int status = RunChunk(lua, chunk, out);
    if (status < 0) return 1;
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR (DIR holds kx_agent.lua); bench_agent runs this helper\n",
            argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  wxInitializer init(argc, argv);
  if (!init.IsOk()) return 1;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    fprintf(stderr, "OpenSSL start-up failed\n");
    return 1;
  }
  if (sqlite3_initialize() != SQLITE_OK) {
    fprintf(stderr, "SQLite start-up failed\n");
    return 1;
  }
  const int status = RunModule(dir);
  sqlite3_shutdown();
  fflush(stdout);
  return status;
}
