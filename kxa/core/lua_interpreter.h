// A Lua 5.2 state with the standard libraries.
//
// Lua errors unwind with longjmp (Debian's C build of Lua): code here never
// lets a Lua error cross a frame that holds a C++ object with a destructor;
// every call into Lua from C++ goes through lua_pcall.
#pragma once

#include <string>

#include <wx/stream.h>
#include <wx/string.h>

struct lua_State;

namespace KxaCore {

class CLuaInterpreter {
 public:
  // Whether the state opens all standard libraries.
  enum Libraries { kNoLibraries, kStandardLibraries };
  // Whether each RunScript is traced under module "Lua".
  enum CallTrace { kNoCallTrace, kTraceCalls };

  // name: the interpreter's name (shown in traces). The global print is
  // replaced by one that writes to RunScript's output stream while a
  // RunScript runs, and to standard output otherwise.
  CLuaInterpreter(const wxString& name, Libraries libraries, CallTrace callTrace = kNoCallTrace);
  ~CLuaInterpreter();
  CLuaInterpreter(const CLuaInterpreter&) = delete;
  CLuaInterpreter& operator=(const CLuaInterpreter&) = delete;

  // Null only when the state could not be created (out of memory); RunScript
  // then fails with LUA_ERRMEM.
  lua_State* L() const { return m_L; }
  const wxString& GetName() const { return m_name; }

  // package.path  = path (when non-empty); <bin>/?.lua;<bin>/lua/?.lua; Lua's default.
  // package.cpath = cpath (when non-empty); <bin>/lib/?.so;<bin>/?.so; Lua's default.
  // Lua's default is the one compiled into the library (LUA_PATH_DEFAULT,
  // LUA_CPATH_DEFAULT) without its entries relative to the current directory
  // ("./?.lua", "./?.so" and the like), so code is never loaded from wherever
  // the process was started. With an empty bin the <bin> templates are left
  // out.
  // Never raises a Lua error, since the caller's own frame holds the texts:
  // returns 0, or the Lua status with the error message pushed (no package
  // library, out of memory) for the caller to raise with lua_error once its
  // C++ objects are gone; LUA_ERRMEM with nothing pushed when there is no
  // state or no room on its stack.
  int SetPackagePaths(const std::string& bin, const std::string& path, const std::string& cpath);

  // Loads the chunk read from in under the chunk name (shown as "=name" style
  // in messages) and calls it with the nargs values on the stack top as its
  // arguments; while it runs, print writes to out. Returns 0 leaving nresults
  // results on the stack; otherwise the Lua status (LUA_ERRSYNTAX, LUA_ERRRUN,
  // ...) with nothing left on the stack, keeping the error message with a
  // traceback for GetErrorInfo.
  int RunScript(wxInputStream& in, int nargs, int nresults, const wxString& name,
                wxOutputStream& out);

  // The last error's message and traceback; empty after a success.
  wxString GetErrorInfo() const { return m_errorInfo; }

 private:
  lua_State* m_L = nullptr;
  bool m_traceCalls;
  wxString m_name;
  wxString m_errorInfo;
  wxOutputStream* m_out = nullptr;  // print's destination during RunScript
  friend int LuaInterpreterPrint(lua_State* L);
};

}  // namespace KxaCore
