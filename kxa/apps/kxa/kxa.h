// kx_agent's application object.
//
// wxWidgets creates CAgentApp (main passes argc/argv to wxEntry), then calls
// OnInit, which parses the command line, reads the INI files and fills the
// root domain; OnRun, which applies FIPS mode and runs the worker sequence
// (script thread plus main event loop) or, with --background, the supervisor;
// and, only where OnRun returns, OnExit.
//
// The private members below are shared by the concerns that live in the
// sources beside this header:
//   kxa.cpp                   entry point, construction, OnInit, traits, exceptions
//   agent_options.h           CAgentOptions, what the command line asks of a run
//   command_line.cpp          options, domain variables, configuration files
//   run.cpp                   OnRun: FIPS step, worker sequence, status hand-over
//   lifecycle.cpp             library start-up and clean-up, OnExit, signal handler
//   script_thread.cpp         CScriptThread and the application module's life
//   lua_setup.cpp             the Lua environment (dom, dom0, loader, arg)
//   unit_tests.cpp            the LuaUnit hand-over of --unittest
//   unittest_watchdog.cpp     the time limit of a --unittest run
//   archives/search_path.cpp  the archive search path (app.lua.zippath)
//   archives/extensions.cpp   the extension folder and the ".version" check
//   plugins/packages.cpp      plugin package installation and removal
//   supervisor.cpp            the background supervisor
//     supervisor_daemon, supervisor_signal, supervisor_loop, supervisor_states,
//     worker_end, worker_wait: its parts (becoming a daemon, SIGTERM, the state
//     table and its loop, a worker's end as a value)
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stream.h>
#include <wx/string.h>

#include "kxa/apps/kxa/agent_options.h"
#include "kxa/apps/kxa/user_locale.h"
#include "kxa/core/dom.h"
#include "kxa/core/lua_interpreter.h"
#include "kxa/core/own_folder.h"
#include "kxa/core/zip_loader.h"

struct lua_State;
class wxCmdLineParser;
class wxThreadEvent;
class wxZipEntry;

// Every framework log message of the process goes to the core's disk log.
class CAgentAppTraits : public wxConsoleAppTraits {
 public:
  wxLog* CreateLogTarget() override;
};

class CAgentApp : public wxAppConsole {
 public:
  CAgentApp();
  ~CAgentApp() override;

  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;
  void OnUnhandledException() override;
  wxAppTraits* CreateTraits() override;

  // The single instance (wxTheApp); only valid once the framework made it.
  static CAgentApp& Get();

  // One-time crypto-library start-up and library clean-up of the process;
  // each runs at most once per process (a forked child inherits the flags).
  static void StartupInit();
  static void TerminationCleanup();

  // --- on the script thread ---
  // The whole run: init, main (or the unit tests), [wait for SIGTERM],
  // shutdown. 0 is success; anything else is the run's status.
  int OnRunScript();

  // The script thread's hand-over: a thread-safe event that the main thread
  // turns into the main loop's exit code, even when the loop is not running
  // yet (the event waits in the queue until it is).
  void PostScriptStatus(int status);

  // The interpreter's state, null before the script thread made it.
  lua_State* L() const { return m_lua ? m_lua->L() : nullptr; }

  // Module name of the application object's trace lines.
  static const wxString s_Trace;
  // The process's argument vector as main received it, byte for byte (the
  // framework's copy is decoded with the locale's encoding, which in the C
  // locale is not the bytes the script was given).
  static std::vector<std::string> s_processArgs;

 private:
  // --- the command line (command_line.cpp) ---
  // The steps of OnCmdLineParsed, in their order. The first fills m_options
  // and publishes the options up to the work folder; the second makes and
  // publishes that folder (refused: the message is on standard error and the
  // run ends); the third publishes the rest (-t, -d, -u, -U), after the work
  // folder so that -d can still set any variable.
  void ParseCommandLine(const wxCmdLineParser& parser);
  KxaCore::COwnFolder PrepareWorkFolder();
  void PublishRunOptions(const wxCmdLineParser& parser);
  // The INI files (the local one below workFolder) into the domain; the
  // configuration object is the framework's afterwards.
  void ReadConfiguration(const KxaCore::COwnFolder& workFolder);

  // --- the application module (script_thread.cpp, unit_tests.cpp) ---
  int RunAppInteractively();
  int RunAppInit();
  int RunAppMain();
  int RunAppShutdown();
  // Calls the application module's function name, when it has one.
  int RunAppMethod(const wchar_t* name);
  // Runs a chunk of Lua text; print goes to standard output; the
  // interpreter's error text goes to standard error on failure.
  int RunCodeSnippet(const wxString& code);
  // Runs one chunk; its single result, converted like lua_tointeger (0 for
  // anything that is not a number or a numeric string), is the status.
  int RunChunk(wxInputStream& in, wxOutputStream& out, const wxString& name);
  // Hands the -u script to the Lua module "tests.kxaunit" in place of main,
  // under the watchdog; 1 when -u named no script.
  int RunUnitTests();
  // The environment set-up, run protected: upvalue 1 is the application
  // object as a light user value. Raises Lua errors only.
  static int SetupLua(lua_State* L);
  // Its C++ part: the package paths and what the Lua part will push. Returns
  // 0, or a Lua status with the error message pushed.
  int SetupLua();

  // --- archives and plugin packages; their results never stop a run ---
  // Sets app.lua.zippath and m_admittedArchives.
  void ExpandZippath();
  void InstallNewPlugins();
  void UninstallOldPlugins();
  // The extension-folder step of ExpandZippath: zipPath with
  // "<extDir>/*.kxe" (normalised against app.path.bin) appended when the
  // folder exists.
  wxString AddExtensionFolder(const wxString& zipPath, const wxString& binDir) const;
  // True admits the archive (normalised absolute path) to the search path:
  // its "<archive>.version" file names this agent's major.minor.patch. Every
  // refusal is logged as a warning with its reason.
  bool ExtensionVersionIsOK(const wxString& archivePath);
  // The same for the archive named name in the folder open as dirFd: its
  // version file is opened in that folder (by archivePath when dirFd is -1).
  bool ExtensionVersionIsOKAt(int dirFd, const std::string& name, const wxString& archivePath);
  // True when the package file name carries this agent's release, or none.
  bool CheckKXPVersion(const wxFileName& packageFileName);
  // KxaCore::Unzip callbacks; the static forms take the application object
  // as context (false without one) and forward to the member forms.
  static bool InstallPluginZipCB(void* context, const wxZipEntry* entry, const wxString& path);
  bool InstallPluginZipCB(const wxZipEntry* entry);
  static bool UninstallPluginZipCB(void* context, const wxZipEntry* entry, const wxString& path);
  bool UninstallPluginZipCB(const wxZipEntry* entry, const wxString& path);

  // --- the main thread (run.cpp, supervisor.cpp) ---
  // The FIPS step; false when FIPS mode was refused and the run must end.
  bool ApplyFipsMode();
  // Foreground main thread or background worker: block SIGTERM, start the
  // script thread, run the main loop, join, clean up and exit. Never returns.
  [[noreturn]] void RunWorkerSequence();
  // The background branch of OnRun; its result is the supervisor's status.
  int RunSupervisor();
  void OnScriptDone(wxThreadEvent& event);
  // Re-reads argv from s_processArgs, taking UTF-8 arguments as UTF-8.
  void DecodeArgumentsAsGiven();
  // Signal dispositions of the script thread (and the process).
  static void InstallSignalDispositions();

  CAgentOptions m_options;
  CUserLocale m_locale;
  KxaCore::DomPtr m_dom;
  std::unique_ptr<KxaCore::CLuaInterpreter> m_lua;
  wxDateTime m_startTime;
  // The archives that ExpandZippath admitted through a wildcard, as checked;
  // the loader reads them (lua_setup.cpp).
  std::shared_ptr<const KxaCore::AdmittedArchives> m_admittedArchives;
  // The supervisor's pid file.
  wxString m_pidFile;

  // Prepared by the C++ part of SetupLua for the Lua part, so that no C++
  // temporary is alive where a Lua error can unwind.
  std::string m_luaAppName;

  // Set by the script thread once queueing its status, which wakes the main
  // loop, has returned: the main thread must not end (and free) the loop
  // while the wake-up may still be using it.
  std::mutex m_handOverMutex;
  std::condition_variable m_handOverDone;
  bool m_statusQueued = false;
};

// SIGINT and SIGTERM end the process at once with status 0; any other signal
// only interrupts the blocking call of the thread it lands on.
void KxaSignalHandler(int sig);
