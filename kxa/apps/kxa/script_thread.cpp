// The script thread and the life of the application module: init, main (or
// the unit tests), the background wait, shutdown.
#include "kxa/apps/kxa/script_thread.h"

#include <signal.h>
#include <string.h>

#include <cxxabi.h>
#include <climits>
#include <cstdio>

#include <wx/log.h>
#include <wx/sstream.h>
#include <lua.hpp>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/lua_quote.h"
#include "kxa/apps/kxa/stdout_stream.h"
#include "kxa/apps/kxa/unittest_watchdog.h"
#include "kxa/core/clock.h"
#include "kxa/core/trace.h"

namespace {

// Lua's integer conversion of a chunk's result (numbers and numeric strings,
// truncated toward zero; anything else is 0), but kept within int: a status
// of 2^32 must not wrap round to 0, which would report a failure as success.
int StatusOf(lua_State* L, int idx) {
  int isNumber = 0;
  const lua_Number n = lua_tonumberx(L, idx, &isNumber);
  if (!isNumber) return 0;
  if (n != n) return INT_MIN;  // NaN is no success either
  if (n >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
  if (n <= static_cast<lua_Number>(INT_MIN)) return INT_MIN;
  return static_cast<int>(n);
}

}  // namespace

CScriptThread::~CScriptThread() = default;

void CScriptThread::OnRun() {
  CAgentApp& app = CAgentApp::Get();
  int status = -1;
  try {
    status = app.OnRunScript();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation or exit must go on unwinding
  } catch (...) {
    // Named like one that escapes the main thread's run; the status must
    // still reach the main loop, or the process would wait forever.
    app.OnUnhandledException();
  }
  // Whatever the application's name, the main thread ends the process: an
  // exit() here would run the static destructors while the main thread is
  // still inside the event loop that uses them.
  app.PostScriptStatus(status);
}

int CAgentApp::OnRunScript() {
  if (!m_options.background) return RunAppInteractively();

  int rc = RunAppInit();
  if (rc != 0) return rc;
  rc = RunAppMain();
  if (rc != 0) return rc;

  // A SIGTERM that came earlier is still pending and ends the wait at once.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int sig = 0;
  KxaCore::ProfilerIdle();
  const int err = sigwait(&term, &sig);
  KxaCore::ProfilerRunning();
  if (err != 0)
    wxLogSysError(err, "sigwait");
  else
    wxLogWarning("sigwait(): caught signal %d", sig);

  const int status = RunAppShutdown();
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  return status;
}

int CAgentApp::RunAppInteractively() {
  int rc = RunAppInit();
  if (rc != 0) return rc;
  rc = m_options.unitTest.empty() && !m_options.unitTestNotFound ? RunAppMain() : RunUnitTests();
  if (rc != 0) return rc;
  return RunAppShutdown();
}

void CAgentApp::InstallSignalDispositions() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);

  sa.sa_handler = KxaSignalHandler;
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);

  sa.sa_flags = 0;
  sigaction(KxaCore::CRunnable::SigThreadDelete, &sa, nullptr);

  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);

  // Only the main thread takes SIGINT (and ends the run with it); this
  // thread and those it starts never do.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  // No restart: the unit-test watchdog must interrupt a blocking call (and
  // its timer's signal also stops the test run; any other SIGALRM only
  // interrupts).
  struct sigaction onAlarm;
  memset(&onAlarm, 0, sizeof onAlarm);
  sigemptyset(&onAlarm.sa_mask);
  onAlarm.sa_sigaction = CUnitTestWatchdog::OnSignal;
  onAlarm.sa_flags = SA_SIGINFO;
  sigaction(SIGALRM, &onAlarm, nullptr);

  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

int CAgentApp::RunAppInit() {
  if (m_options.installPlugins) {
    UninstallOldPlugins();
    InstallNewPlugins();
  }
  ExpandZippath();
  InstallSignalDispositions();

  m_lua = std::make_unique<KxaCore::CLuaInterpreter>(GetAppName() + ".lua",
                                                     KxaCore::CLuaInterpreter::kStandardLibraries);

  lua_State* L = m_lua->L();
  int rc = LUA_ERRMEM;
  if (L && lua_checkstack(L, 2)) {
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &CAgentApp::SetupLua, 1);
    rc = lua_pcall(L, 0, 0, 0);
  }
  if (rc != LUA_OK) {
    fputs("Error setting up Lua:\n", stderr);
    const char* message = L && lua_gettop(L) > 0 ? lua_tostring(L, -1) : nullptr;
    fputs(message ? message : "(no error message)", stderr);
    fputs("\n", stderr);
    if (L && lua_gettop(L) > 0) lua_pop(L, 1);
    return rc;
  }

  // The name goes in as a quoted literal: whatever it holds, it can only
  // ever be the name of the module to require.
  const std::string name(GetAppName().utf8_str());
  rc = RunCodeSnippet(wxString::FromUTF8("kxaAppModule = require(" + LuaQuote(name) + ");"));
  if (rc != 0) return rc;
  return RunAppMethod(L"init");
}

int CAgentApp::RunAppMain() { return RunAppMethod(L"main"); }

int CAgentApp::RunAppShutdown() { return RunAppMethod(L"shutdown"); }

int CAgentApp::RunAppMethod(const wchar_t* name) {
  KXA_TRACE(s_Trace, "Running app's Lua method '%s'", name);
  // A table's field is read protected: a read that raises (a "strict"
  // table's __index) counts as a missing function. Any other value is
  // indexed as it is, so one that cannot be still fails the run.
  const wxString chunk = wxString::Format(
      "local fn; if type(kxaAppModule) == 'table' then local ok, v = pcall(function() return "
      "kxaAppModule.%s end); "
      "if ok then fn = v; end; else fn = kxaAppModule.%s; end; "
      "if type(fn) == 'function' then return fn(); else return 0; end;",
      name, name);
  return RunCodeSnippet(chunk);
}

int CAgentApp::RunCodeSnippet(const wxString& code) {
  CStdoutStream out;
  wxStringInputStream in(code);
  const int rc = RunChunk(in, out, GetAppName());
  if (rc != 0) fprintf(stderr, "%s\n", static_cast<const char*>(m_lua->GetErrorInfo().utf8_str()));
  return rc;
}

int CAgentApp::RunChunk(wxInputStream& in, wxOutputStream& out, const wxString& name) {
  KXA_TRACE(s_Trace, "Running chunk '%s'", name);
  int rc = m_lua->RunScript(in, 0, 1, name, out);
  if (rc == 0) {
    lua_State* L = m_lua->L();
    rc = StatusOf(L, -1);
    lua_pop(L, 1);
  }
  KXA_TRACE(s_Trace, "Chunk produced a return value of %d", rc);
  return rc;
}
