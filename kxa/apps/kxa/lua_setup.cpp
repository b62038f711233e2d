// The Lua environment of the application: package paths, the domain as
// dom and dom0, the domain's module loader and the script's arg table.
//
// Lua errors unwind with longjmp, so the static entry point, where they are
// raised, holds no C++ object with a destructor; the member does the C++ work
// first and leaves what the Lua part pushes in members.
#include <new>

#include <wx/debug.h>
#include <lua.hpp>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/core/dom_lua.h"
#include "kxa/core/zip_loader.h"

int CAgentApp::SetupLua(lua_State* L) {
  luaL_checkversion(L);
  CAgentApp* pThis = static_cast<CAgentApp*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!(pThis && (L == pThis->L()))) {
    wxASSERT(pThis && (L == pThis->L()));
    return luaL_error(L, "pThis && (L == pThis->L())");
  }
  int rc;
  try {
    rc = pThis->SetupLua();
  } catch (const std::bad_alloc&) {
    rc = -1;  // nothing pushed; must not unwind through Lua's frames
  }
  if (rc == -1) return luaL_error(L, "not enough memory");
  if (rc != 0) return lua_error(L);

  KxaCore::CDom* dom = pThis->m_dom.get();
  KxaCore::PushDomObject(L, dom);  // nil without a domain
  lua_pushvalue(L, -1);
  lua_setglobal(L, "dom0");
  lua_setglobal(L, "dom");
  // Archives admitted through a wildcard are read as they were checked.
  if (dom) KxaCore::RegisterArchiveLoader(L, *dom, pThis->m_admittedArchives);

  // arg in the numbering of the stand-alone interpreter: the first "--" is
  // index 0 and holds the application name; script parameters follow it, the
  // program and its options sit at negative indices.
  const std::vector<std::string>& args = s_processArgs;
  const int argc = static_cast<int>(args.size());
  int s = argc;
  for (int k = 0; k < argc; ++k) {
    if (args[k] == "--") {
      s = k;
      break;
    }
  }
  if (!lua_checkstack(L, argc + 3)) return luaL_error(L, "too many arguments to script");
  lua_createtable(L, argc, 1);
  for (int k = 0; k < argc; ++k) {
    const std::string& value = k == s ? pThis->m_luaAppName : args[k];
    lua_pushlstring(L, value.data(), value.size());
    lua_rawseti(L, -2, k - s);
  }
  if (s == argc) {
    lua_pushlstring(L, pThis->m_luaAppName.data(), pThis->m_luaAppName.size());
    lua_rawseti(L, -2, 0);
  }
  lua_setglobal(L, "arg");
  return 0;
}

int CAgentApp::SetupLua() {
  m_luaAppName = std::string(GetAppName().utf8_str());
  return m_lua->SetPackagePaths(m_dom->Get("app.path.bin"), m_dom->Get("app.lua.path"),
                                m_dom->Get("app.lua.cpath"));
}
