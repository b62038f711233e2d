/*
 * Runs OnRun on a joinable thread and passes state between it and its owner through flags, one
 * mutex and one condition. start creates the thread and can wait until Entry sets m_running.
 * RequestExit and Awaken set a flag and broadcast, which ends the wait in the timed TestDestroy.
 * join collects the exit code once and keeps it for later calls.
 */
#include "kxa/core/runnable.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "kxa/core/crash_handler.h"
#include "kxa/core/log2disk.h"

namespace KxaCore {

const int CRunnable::SigThreadDelete = SIGRTMIN + 4;

CRunnable::CRunnable(int stackSize)
    : wxThread(wxTHREAD_JOINABLE),
      m_stackSize(stackSize > 0 ? static_cast<unsigned>(stackSize) : 0) {}

CRunnable::~CRunnable() {
  if (m_started && !m_joined) {
    // In a destructor this virtual call resolves to this class's RequestExit, not to a derived
    // override.
    RequestExit();
    join();
  }
}

int CRunnable::start(const ThreadStart& how) {
  if (m_started) return wxTHREAD_RUNNING;
  wxThreadError err = Create(how.stackSize ? how.stackSize : m_stackSize);
  if (err != wxTHREAD_NO_ERROR) return err;
  if (how.priority != wxPRIORITY_DEFAULT) SetPriority(how.priority);
  // Set before Run, because Entry reads it on the new thread.
  m_logTarget = CLog2Disk::Active();
  err = Run();
  if (err != wxTHREAD_NO_ERROR) return err;
  m_started = true;
  if (how.waitRunning) {
    wxMutexLocker lock(m_mutex);
    while (!m_running) m_cond.Wait();
  }
  return wxTHREAD_NO_ERROR;
}

wxThread::ExitCode CRunnable::Entry() {
  // Marks the end however OnRun leaves, an exception included.
  struct Finished {
    CRunnable& self;
    ~Finished() {
      wxMutexLocker lock(self.m_mutex);
      self.m_finished = true;
    }
  } finished{*this};
  // Locals are destroyed in reverse order, so the log and the signal stack are gone before
  // finished sets m_finished.
  CThreadDiskLog log(m_logTarget);
  CAltSignalStack altStack;
  {
    wxMutexLocker lock(m_mutex);
    m_running = true;
    m_cond.Broadcast();
  }
  OnRun();
  return nullptr;
}

void CRunnable::Awaken() {
  wxMutexLocker lock(m_mutex);
  m_awakened = true;
  m_cond.Broadcast();
}

void CRunnable::RequestExit() {
  wxMutexLocker lock(m_mutex);
  m_exitRequested = true;
  m_cond.Broadcast();
}

bool CRunnable::TestDestroy(unsigned int timeoutMs, bool* awakened) {
  wxMutexLocker lock(m_mutex);
  if (!m_exitRequested && !m_awakened) {
    // wxCondition::WaitTimeout may wake early; wait out the rest.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_exitRequested && !m_awakened) {
      // Cut to whole milliseconds: with 0.6 ms left this is 0 and the wait ends.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      m_cond.WaitTimeout(static_cast<unsigned long>(left));
    }
  }
  if (awakened) *awakened = m_awakened;
  // Cleared by each call, so two Awaken calls before a wait end only one wait.
  m_awakened = false;
  return m_exitRequested;
}

bool CRunnable::TestDestroy() {
  // wxThread's own check may only run on the thread itself.
  return m_exitRequested || (wxThread::This() == this && wxThread::TestDestroy());
}

void CRunnable::interrupt() {
  struct sigaction current {};
  // With a null new action, sigaction only reads the present one.
  if (sigaction(SigThreadDelete, nullptr, &current) != 0) return;
  const bool handled = (current.sa_flags & SA_SIGINFO) ||
                       (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
  if (!handled) return;
  // Held across pthread_kill, so Entry cannot set m_finished and let the thread end between the
  // check and the signal.
  wxMutexLocker lock(m_mutex);
  // A thread that has finished but is not yet joined still has a valid id.
  if (m_running && !m_finished) pthread_kill(static_cast<pthread_t>(GetId()), SigThreadDelete);
}

wxThread::ExitCode CRunnable::join() {
  if (!m_started || m_joined) return m_exitCode;
  m_exitCode = Wait(wxTHREAD_WAIT_BLOCK);
  m_joined = true;
  return m_exitCode;
}

}  // namespace KxaCore
