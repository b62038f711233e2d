// The thread on which all Lua code of the application runs.
#pragma once

#include "kxa/core/runnable.h"

class CScriptThread : public KxaCore::CRunnable {
 public:
  CScriptThread() = default;
  ~CScriptThread() override;

  wxString GetThreadName() const override { return "CScriptThread"; }
  // Runs the application (CAgentApp::OnRunScript) and hands its status to
  // the main thread, which ends the process with it.
  void OnRun() override;
};
