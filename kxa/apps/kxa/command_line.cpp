// The command line, the configuration files and the domain variables they set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "kxa/apps/kxa/domain_var.h"
#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/plugins/path_lists.h"
#include "kxa/core/escape_controls.h"
#include "kxa/core/own_folder.h"
#include "kxa/core/sqlite_database.h"

namespace {

// The configuration files are named after the agent, whatever the
// application name.
const char* const kConfigName = "kx_agent";
const char* const kDefaultAgentTrace =
    "Appl,Cmd,Srvc,kxa.Heartbeat,kxa.ListenThread,kxa.PluginUtils";

wxString LocalIniPath(const wxString& work) {
  return wxFileName(work, kConfigName, "ini").GetFullPath();
}

wxString GlobalIniPath() { return wxFileConfig::GetGlobalFileName(kConfigName); }

std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer buf = text.utf8_str();
  return std::string(buf.data(), buf.length());
}

// The local INI file, opened below the work folder's descriptor without
// following a link and without waiting on a FIFO: the descriptor of a regular
// file, or -1 (missing, or refused with a warning that says why).
int OpenLocalIni(const KxaCore::COwnFolder& work, const wxString& path) {
  if (!work.trusted()) return -1;
  const std::string name = std::string(kConfigName) + ".ini";
  const int fd = openat(work.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT)
      wxLogWarning("Ignoring %s: %s", path,
                   err == ELOOP ? wxString("is a symbolic link") : wxString(strerror(err)));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    wxLogWarning("Ignoring %s: not a regular file", path);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser) {
  wxAppConsole::OnInitCmdLine(parser);  // help and verbose
  parser.AddOption(
      "a", "appname",
      "the name of this application (default is based on the name of the executable file).");
  parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
  parser.AddOption("c", "lua_cpath",
                   "add the supplied value at the front of the search path for Lua C libraries.");
  parser.AddOption("d", "domain_var", "sets domain variable; name=value format.");
  parser.AddOption(
      "e", "extdir",
      "extension folder. All *.kxe files from this folder are added to the Lua search path.");
  parser.AddSwitch("i", "install_plugins",
                   "install all *.kxp files found in the same folder as the executable.");
  parser.AddOption("l", "lua_path",
                   "add the supplied value at the front of the search path for Lua libraries.");
  parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
  parser.AddOption("t", "trace",
                   "enable tracing for the specified set of module names, separated by commas.");
  parser.AddOption("w", "workdir",
                   "working directory where this instance's data files are stored.");
  parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
  parser.AddSwitch("U", "test", "");
  parser.AddOption(
      "z", "zippath",
      "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.");
  parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                  wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  ParseCommandLine(parser);
  const KxaCore::COwnFolder workFolder = PrepareWorkFolder();
  if (workFolder.state() == KxaCore::COwnFolder::State::kUntrusted) return false;
  PublishRunOptions(parser);
  ReadConfiguration(workFolder);
  KxaCore::CSqliteDatabase::InitializeSQLite(*m_dom);
  return wxAppConsole::OnCmdLineParsed(parser);
}

void CAgentApp::ParseCommandLine(const wxCmdLineParser& parser) {
  wxString value;

  m_dom->SetWx("app.path.exe", NormalisedPath(wxString(argv[0])));

  if (parser.Found("appname", &value)) SetAppName(value);
  const wxString appName = GetAppName();
  m_dom->SetWx("app.name", appName);
  m_options.isAgent = appName == "kx_agent";

  if (parser.Found("background")) {
    m_dom->SetWx("app.background", true);
    m_options.background = true;
  }
  m_options.installPlugins = parser.Found("install_plugins");
  if (parser.Found("extdir", &value)) m_options.extDir = value;

  wxString plugins;
  if (parser.Found("plugins", &plugins)) m_dom->SetWx("app.plugins", plugins);
  if (parser.Found("lua_cpath", &value))
    m_dom->SetWx("app.lua.cpath", ExpandPathPlugins(value, plugins));
  if (parser.Found("lua_path", &value))
    m_dom->SetWx("app.lua.path", ExpandPathPlugins(value, plugins));
  wxString zipPath;
  parser.Found("zippath", &zipPath);
  m_options.zipPath = ExpandPathPlugins(zipPath, plugins);

  // The working directory: -w made absolute, else <bin>/work.
  if (parser.Found("workdir", &value)) {
    wxFileName dir = wxFileName::DirName(wxExpandEnvVars(value));
    dir.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    m_options.workDir = dir.GetPath();
  } else {
    m_options.workDir = wxFileName(m_dom->GetWxString("app.path.bin"), "work").GetFullPath();
  }
}

KxaCore::COwnFolder CAgentApp::PrepareWorkFolder() {
  // Owner-only and enterable. A directory that cannot be made is published
  // all the same; the log then says what fails.
  const wxString& work = m_options.workDir;
  // Only a directory made here is secured: a path that names something else
  // (a file, say) is published as it is and left alone. A folder some other
  // user could write or swap (a link, another user's, writable by group or
  // others) is refused before anything in it is read or written.
  KxaCore::COwnFolder workFolder = KxaCore::COwnFolder::Make(std::string(work.fn_str()));
  if (workFolder.state() == KxaCore::COwnFolder::State::kUntrusted) {
    fprintf(stderr, "%s: refusing the work folder %s: it %s\n",
            static_cast<const char*>(GetAppName().utf8_str()),
            KxaCore::EscapeControls(Utf8(work)).c_str(), workFolder.why().c_str());
    return workFolder;
  }
  m_dom->SetWx("app.path.work", work);
  m_dom->SetWx("app.path.ini", LocalIniPath(work));
  m_dom->SetWx("app.path.ini.global", GlobalIniPath());
  return workFolder;
}

void CAgentApp::PublishRunOptions(const wxCmdLineParser& parser) {
  wxString value;
  if (parser.Found("trace", &value)) {
    value.Replace("'", "");
    value.Replace("\"", "");
    m_dom->SetWx("app.trace", value);
  }

  if (parser.Found("domain_var", &value)) {
    wxString name, text;
    if (SplitDomainVar(value, name, text)) {
      m_dom->Set(Utf8(name), Utf8(text));
    } else {
      fprintf(stderr,
              "Ignoring invalid domain variable specification '%s': expected name=value format\n",
              static_cast<const char*>(value.utf8_str()));
    }
  }

  if (parser.Found("unittest", &value)) {
    if (value.Contains("*") || value.Contains("?") ||
        (wxFileName::FileExists(value) && wxFileName::IsFileReadable(value))) {
      m_options.unitTest = value;
      m_dom->SetWx("app.mode.unittest", true);
    } else {
      fprintf(stderr, "%s: not found\n", static_cast<const char*>(value.utf8_str()));
      m_options.unitTestNotFound = true;
    }
  }
  if (parser.Found("test")) m_dom->SetWx("app.mode.unittest", true);
}

void CAgentApp::ReadConfiguration(const KxaCore::COwnFolder& workFolder) {
  const wxString appName = GetAppName();
  const bool isAgent = m_options.isAgent;
  // Local file over the global one; the encoding of each is detected. The
  // local file is read through the descriptor opened here (its /proc/self/fd
  // name reopens that very file), and the configuration is never written
  // back.
  const wxString localIni = LocalIniPath(m_options.workDir);
  const wxString globalIni = GlobalIniPath();
  const int localFd = OpenLocalIni(workFolder, localIni);
  const wxString localSource =
      localFd >= 0 ? wxString::Format("/proc/self/fd/%d", localFd) : wxString();
  auto owned = std::make_unique<wxFileConfig>(
      appName, GetVendorName(), localSource, globalIni,
      (localFd >= 0 ? wxCONFIG_USE_LOCAL_FILE : 0) | wxCONFIG_USE_GLOBAL_FILE);
  if (localFd >= 0) close(localFd);
  owned->DisableAutoSave();
  wxFileConfig* config = owned.get();
  std::unique_ptr<wxConfigBase> previous(
      wxConfigBase::Set(owned.release()));  // the framework owns it now

  wxString trace;
  if (!config->Read(isAgent ? wxString("Trace") : appName + ".Trace", &trace))
    trace = isAgent ? kDefaultAgentTrace : "";
  wxString fips;
  if (config->Read("FIPSMode", &fips)) m_dom->SetWx("app.fipsmode", fips);
  m_dom->SetWx("app.trace+", trace);
  long dumpLevel = 0;
  const bool hasDumpLevel = config->Read("DumpLevel", &dumpLevel);
  m_dom->SetWx("app.fulldump", hasDumpLevel && dumpLevel != 0);

  wxString entry;
  long index = 0;
  for (bool more = config->GetFirstEntry(entry, index); more;
       more = config->GetNextEntry(entry, index)) {
    if (!entry.StartsWith("sqlite.config")) continue;
    wxLongLong_t number = 0;
    if (config->Read(entry, wxString()).ToLongLong(&number))
      m_dom->SetWx(entry, static_cast<int64_t>(number));
  }
}
