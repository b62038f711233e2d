// A joinable thread that runs the virtual OnRun.
//
// Life: construct, start, then from another thread requestExit and join;
// join before the object is destroyed (the destructor asks the thread to end
// and waits as a last resort, but by then a derived OnRun has lost its
// object). The thread logs straight to the disk log that was active when it
// was started, instead of through wxWidgets' buffer for secondary threads, so
// its lines are on disk even if the process ends from that thread. It has an
// alternate signal stack of its own, so the crash handler also catches its
// stack overflows.
#pragma once

#include <atomic>

#include <wx/log.h>
#include <wx/thread.h>

namespace KxaCore {

class CDom;

// How CRunnable::start runs the thread.
struct ThreadStart {
  // wxWidgets' priority, 0..100.
  unsigned int priority = wxPRIORITY_DEFAULT;
  // Return only once OnRun is about to be entered.
  bool waitRunning = true;
  // 0 keeps the constructor's choice.
  unsigned int stackSize = 0;
};

class CRunnable : public wxThread {
 public:
  // Always joinable, and deleted by its owner. stackSize -1 (or 0) takes the
  // system default.
  explicit CRunnable(int stackSize = -1);
  ~CRunnable() override;

  void SetDom(CDom* dom) { m_dom = dom; }
  CDom* GetDom() const { return m_dom; }

  // Creates and runs the thread as how says. Returns 0 (wxTHREAD_NO_ERROR) on
  // success, else a wxThreadError; a thread can be started once
  // (wxTHREAD_RUNNING for a second start).
  int start(const ThreadStart& how = ThreadStart());

  // Virtual operations, in this order after wxThread's own.
  virtual wxString GetThreadName() const { return "CRunnable"; }
  // Wakes a thread waiting in TestDestroy(timeout, ...).
  virtual void Awaken();
  // Interrupts a blocking system call of the running thread by sending it
  // SigThreadDelete, but only when the process has a handler for that signal
  // (its default action would end the process).
  virtual void interrupt();
  // Asks the thread to end: TestDestroy() becomes true and waits are woken.
  virtual void RequestExit();
  // Waits up to timeoutMs for requestExit or Awaken; returns true when exit was
  // requested. awakened (may be null) tells whether Awaken ended the wait; an
  // Awaken that came while nobody waited ends the next wait at once.
  virtual bool TestDestroy(unsigned int timeoutMs, bool* awakened);
  virtual void OnRun() = 0;

  // True once requestExit was called (or, asked on the thread itself, once
  // wxThread::Delete was). May be asked from any thread.
  bool TestDestroy() override;
  // Waits for the thread to end; returns its exit code (0 when it never ran).
  // Later calls return the same code at once. Not to be called by the thread
  // itself.
  wxThread::ExitCode join();

  // The real-time signal the core uses to interrupt threads (SIGRTMIN + 4).
  // SIGRTMIN is known only at run time, so this is set by a dynamic
  // initialiser: read it from code that runs after main has begun, not from
  // another file's static initialiser.
  static const int SigThreadDelete;

 protected:
  ExitCode Entry() override;

 private:
  CDom* m_dom = nullptr;
  unsigned int m_stackSize = 0;
  wxLog* m_logTarget = nullptr;  // the disk log at start, for this thread
  std::atomic<bool> m_exitRequested{false};
  bool m_awakened = false;
  bool m_started = false;   // by the owner's thread only
  bool m_running = false;   // Entry has begun (guarded by m_mutex)
  bool m_finished = false;  // Entry has returned (guarded by m_mutex)
  bool m_joined = false;
  ExitCode m_exitCode = nullptr;
  wxMutex m_mutex;
  wxCondition m_cond{m_mutex};
};

}  // namespace KxaCore
