// kx_agent: the entry point, the application object's life and OnInit.
#include "kxa/apps/kxa/kxa.h"

#include <time.h>

#include <cstdio>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>

#include "kxa/apps/kxa/exception_report.h"
#include "kxa/apps/kxa/plugins/path_lists.h"
#include "kxa/core/crash_handler.h"
#include "kxa/core/escape_controls.h"
#include "kxa/core/log2disk.h"
#include "kxa/core/own_folder.h"
#include "kxa/core/release.h"
#include "kxa/core/trace.h"

wxIMPLEMENT_APP_NO_MAIN(CAgentApp);

int main(int argc, char** argv) {
  CAgentApp::s_processArgs.assign(argv, argv + argc);
  return wxEntry(argc, argv);
}

const wxString CAgentApp::s_Trace = "Appl";
std::vector<std::string> CAgentApp::s_processArgs;

wxLog* CAgentAppTraits::CreateLogTarget() { return new KxaCore::CLog2Disk; }

wxAppTraits* CAgentApp::CreateTraits() { return new CAgentAppTraits; }

CAgentApp& CAgentApp::Get() { return *static_cast<CAgentApp*>(wxTheApp); }

CAgentApp::CAgentApp() {
  tzset();
  m_startTime = wxDateTime::UNow();
  wxLog::SetVerbose(true);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
  m_locale.Init();
  StartupInit();
  m_dom.reset(KxaCore::CDom::New(nullptr, nullptr, nullptr, false));
  Bind(wxEVT_THREAD, &CAgentApp::OnScriptDone, this);
}

CAgentApp::~CAgentApp() {
  m_lua.reset();
  // The disk log may outlive the domain it reads its file name from.
  if (KxaCore::CLog2Disk* log = KxaCore::CLog2Disk::Active()) {
    if (log->GetDom() == m_dom.get()) log->SetDom(nullptr);
  }
  m_dom.reset();
  TerminationCleanup();
}

namespace {

// diag/ below the work folder's descriptor, made owner-only when missing.
// Unusable (the work folder is): no crash dumps. Refused (a link, another
// user's, writable by group or others): a message on standard error.
KxaCore::COwnFolder OpenDiagFolder(const std::string& work) {
  const KxaCore::COwnFolder workFolder = KxaCore::COwnFolder::Open(work);
  if (!workFolder.trusted()) return KxaCore::COwnFolder();
  return KxaCore::COwnFolder::MakeAt(workFolder.fd(), "diag");
}

// The crash handler, dumping to diag/<name>.mdmp; false (with the message on
// standard error) when diag/ is refused.
bool InitCrashDumps(const KxaCore::CDom& dom, const wxString& appName, bool fullDump) {
  const std::string work(dom.GetWxString("app.path.work").fn_str());
  const KxaCore::COwnFolder diag = OpenDiagFolder(work);
  if (diag.state() == KxaCore::COwnFolder::State::kUntrusted) {
    fprintf(stderr, "%s: refusing the crash dump folder %s/diag: it %s\n",
            static_cast<const char*>(appName.utf8_str()), KxaCore::EscapeControls(work).c_str(),
            diag.why().c_str());
    return false;
  }
  if (!diag.trusted())
    wxLogWarning("No crash dumps: cannot use %s/diag: %s", wxString(work), wxString(diag.why()));
  KxaCore::InitCrashHandlerAt(diag.fd(), appName + ".mdmp", appName, fullDump);
  return true;
}

}  // namespace

bool CAgentApp::OnInit() {
  if (KxaCore::CLog2Disk* log = KxaCore::CLog2Disk::Active()) log->SetDom(m_dom.get());
  DecodeArgumentsAsGiven();

  const wxFileName exe(NormalisedPath(wxString(argv[0])));
  const wxString bin = exe.GetPath();
  m_dom->SetWx("app.path.bin", bin);
  m_dom->SetWx("app.path.lib", wxFileName(bin, "lib").GetFullPath());
  m_dom->SetWx("app.path.zq", InstallRoot(bin));
  m_dom->Set("app.version", KXA_RELEASE_TEXT);

  SetVendorName(wxGetTranslation(kKxaVendorName));

  // Parses the command line through OnInitCmdLine and OnCmdLineParsed, or
  // prints the usage text for help and errors.
  if (!wxAppConsole::OnInit()) return false;

  bool fullDump = false;
  m_dom->Get("app.fulldump", fullDump);
  if (!InitCrashDumps(*m_dom, GetAppName(), fullDump)) return false;

  if (m_options.isAgent) wxLogVerbose("KXA %s starting.", KXA_RELEASE_TEXT);
  return true;
}

void CAgentApp::DecodeArgumentsAsGiven() {
  // wxWidgets decodes the command line with the locale's encoding, which in
  // the C locale services often start with is Latin-1, while file names and
  // the domain are UTF-8: an argument that is valid UTF-8 is taken as such,
  // any other keeps the framework's reading.
  std::vector<wxString> decoded;
  bool changed = false;
  for (size_t k = 0; k < s_processArgs.size() && k < static_cast<size_t>(argc); ++k) {
    const std::string& raw = s_processArgs[k];
    wxString text = wxString::FromUTF8(raw.data(), raw.size());
    if (text.empty() && !raw.empty()) text = argv[k];
    changed = changed || text != argv[k];
    decoded.push_back(text);
  }
  if (!changed) return;
  std::vector<wchar_t*> pointers;
  for (wxString& text : decoded) pointers.push_back(const_cast<wchar_t*>(text.wc_str()));
  argv.Init(static_cast<int>(pointers.size()), pointers.data());
  // The default application name came from the old argv[0].
  SetAppName(wxFileName(argv[0]).GetName());
}

void CAgentApp::OnUnhandledException() {
  KXA_TRACE(s_Trace, "OnUnhandledException()");
  const wxString description = DescribeException(std::current_exception());
  KXA_TRACE(s_Trace, "OnUnhandledException() - caught unhandled %s, terminating app.", description);
}
