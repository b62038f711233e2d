// OnRun on the main thread: FIPS mode, then the worker sequence (or the
// supervisor), and the hand-over of the script's status.
#include <signal.h>

#include <cstdlib>
#include <memory>

#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "kxa/apps/kxa/exit_code.h"
#include "kxa/apps/kxa/fips_mode.h"
#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/random_seed.h"
#include "kxa/apps/kxa/script_thread.h"
#include "kxa/core/descriptor_table.h"
#include "kxa/core/trace.h"

namespace {
// Id of the thread event that carries the script's status.
constexpr int kScriptDoneId = 1;
}  // namespace

int CAgentApp::OnRun() {
  if (!ApplyFipsMode()) return 0;
  if (m_options.background) return RunSupervisor();
  wxLog::SetLogLevel(wxLOG_Max);
  RunWorkerSequence();
}

bool CAgentApp::ApplyFipsMode() {
  const wxString mode = m_dom->GetWxString("app.fipsmode");
  if (mode.empty() || mode.IsSameAs("0", false)) {
    KXA_TRACE(s_Trace, "FIPS mode is OFF");
    return true;
  }

  // app.path.lib has no trailing separator, so "lib" is taken as the file
  // name: the engines live beside lib, not inside it.
  wxFileName engines(m_dom->GetWxString("app.path.lib"));
  engines.AppendDir("engines");
  const wxString dir = engines.GetPath();
  if (!wxSetEnv("OPENSSL_ENGINES", dir)) wxFAIL_MSG("setEnginesVariable");
  wxLogVerbose("OPENSSL_ENGINES = %s", dir);

  SeedRandomGenerator();  // before the configuration can choose another
  const FipsResult result = EnterFipsMode();
  if (result.outcome == FipsResult::kOn) {
    KXA_TRACE(s_Trace, "FIPS mode is ON");
    return true;
  }
  wxLogWarning("Tried to enter FIPS mode but failed: %s", wxString::FromUTF8(result.errorText));
  if (result.outcome == FipsResult::kNotSupported) return true;
  wxLogError("Failed to enter FIPS mode. Exiting.");
  return false;
}

void CAgentApp::RunWorkerSequence() {
  // Blocked before the script thread exists, so it and every thread it
  // starts inherit the block (a background worker takes SIGTERM with
  // sigwait once main has returned).
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  // Room for the archives the search path may hold open, made while this is
  // the only thread (see ReserveDescriptorTable).
  const size_t kOwnDescriptors = 128;
  KxaCore::ReserveDescriptorTable(KxaCore::AdmittedArchives::DefaultDescriptorBudget() +
                                  kOwnDescriptors);

  CScriptThread thread;
  thread.SetDom(m_dom.get());
  int status = -1;
  if (thread.start() == 0) {
    status = wxAppConsole::OnRun();  // the main loop, until the script ends it
    thread.RequestExit();
    thread.join();
  } else {
    wxLogError("Cannot start the script thread.");
  }
  TerminationCleanup();
  exit(ExitCodeFor(status));
}

void CAgentApp::PostScriptStatus(int status) {
  auto event = std::make_unique<wxThreadEvent>(wxEVT_THREAD, kScriptDoneId);
  event->SetInt(status);
  QueueEvent(event.release());  // wakes the loop; waits in the queue until it runs
  std::lock_guard<std::mutex> lock(m_handOverMutex);
  m_statusQueued = true;
  m_handOverDone.notify_all();
}

void CAgentApp::OnScriptDone(wxThreadEvent& event) {
  if (event.GetId() != kScriptDoneId) {
    event.Skip();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(m_handOverMutex);
    m_handOverDone.wait(lock, [this] { return m_statusQueued; });
  }
  // Events are only dispatched from inside the running main loop.
  if (wxEventLoopBase* loop = GetMainLoop()) loop->Exit(event.GetInt());
}
