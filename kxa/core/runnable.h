// A joinable thread that runs the virtual OnRun.
#pragma once

#include <atomic>

#include <wx/thread.h>

namespace KxaCore {

class CDom;

class CRunnable : public wxThread {
 public:
  // detached must be false (threads are joinable); stackSize -1 takes the
  // default; autoDelete must be false.
  CRunnable(bool detached, int stackSize, bool autoDelete);
  ~CRunnable() override;

  void SetDom(CDom* dom) { m_dom = dom; }
  CDom* GetDom() const { return m_dom; }

  // Creates and runs the thread with the given wxWidgets priority (0..100).
  // With waitRunning, returns only once OnRun has been entered. stackSize 0
  // keeps the constructor's choice. Returns 0 on success, else a wxThreadError.
  int start(unsigned int priority, bool waitRunning, unsigned int stackSize);

  // Virtual operations, in this order after wxThread's own.
  virtual wxString GetThreadName() const { return "CRunnable"; }
  // Wakes a thread waiting in TestDestroy(timeout, ...).
  virtual void Awaken();
  // Interrupts a blocking system call of the thread by sending it
  // SigThreadDelete, but only when the process has a handler for that signal.
  virtual void interrupt();
  // Asks the thread to end: TestDestroy() becomes true and waits are woken.
  virtual void requestExit();
  // Waits up to timeoutMs for requestExit or Awaken; returns true when exit was
  // requested. awakened (may be null) tells whether Awaken ended the wait.
  virtual bool TestDestroy(unsigned int timeoutMs, bool* awakened);
  virtual void OnRun() = 0;

  bool TestDestroy() override;
  // Waits for the thread to end; returns its exit code (0 when it never ran).
  wxThread::ExitCode join();

  // The real-time signal the core uses to stop threads.
  static const int SigThreadDelete;

 protected:
  ExitCode Entry() override;

 private:
  CDom* m_dom = nullptr;
  std::atomic<bool> m_exitRequested{false};
  bool m_awakened = false;
  bool m_started = false;
  bool m_running = false;
  wxMutex m_mutex;
  wxCondition m_cond{m_mutex};
};

}  // namespace KxaCore
