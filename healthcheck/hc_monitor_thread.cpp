// HCMonitorThread: failure counting, fail-open mode and the recovery-check thread.
#define HC_LOG_MODULE "hc_monitor_thread"
#include "hc_log.h"

int HCMonitorThread::TriggerFailOpenCount = 3;

HCMonitorThread::HCMonitorThread()
    : m_started(false),
      m_failOpened(false),
      m_failureCount(0),
      m_checking(false),
      m_service(0),
      m_check(nullptr),
      m_thread(),
      m_wakeRequested(false),
      m_stopRequested(false) {}

HCMonitorThread::~HCMonitorThread() { ThreadStop(); }

bool HCMonitorThread::ThreadStart() {
  if (m_started) return true;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_wakeRequested = false;
    // ThreadStop leaves this flag set, so without the reset a restarted thread would leave its
    // loop at the first WaitSignal. Clearing the wake flag as well means a request made before the
    // start is dropped.
    m_stopRequested = false;
  }
  const int rc = pthread_create(&m_thread, nullptr, ThreadMonitorEntryFunc, this);
  if (rc != 0) {
    HC_LOG(3, "[MT] %s: pthread_create() failed: rc=%d", m_name.c_str(), rc);
    return false;
  }
  // Set only once a thread exists, since ThreadStop joins m_thread on the strength of this flag.
  m_started = true;
  HC_LOG(7, "[MT] %s: Monitor thread started", m_name.c_str());
  return true;
}

void HCMonitorThread::ThreadStop() {
  if (!m_started) return;
  HC_LOG(7, "[MT] %s: Canceling monitor thread", m_name.c_str());
  // Seen by the thread only while it sleeps: a recovery check in progress ends first
  // and no lock is left held.
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_stopRequested = true;
  }
  m_waitCond.notify_all();
  pthread_join(m_thread, nullptr);
  m_started = false;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // WaitSignal returns on a stop without taking a pending request, so it is discarded here.
    m_wakeRequested = false;
  }
  HC_LOG(7, "[MT] %s: Monitor thread stopped", m_name.c_str());
}

void HCMonitorThread::SendSignal() {
  if (IsChecking()) {
    HC_LOG(7, "[MT] %s: Doing monitor checking, give up", m_name.c_str());
    return;
  }
  // Kept until the thread takes it, so a request made while the thread is on its way
  // to sleep is not lost. Waking a condition variable cannot fail here.
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // A flag, not a counter: several requests made before the thread wakes lead to a single check.
    m_wakeRequested = true;
  }
  m_waitCond.notify_one();
  HC_LOG(7, "[MT] %s: Send signal successfully", m_name.c_str());
}

void HCMonitorThread::IncreaseFailureCount() {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_failOpened) return;
    ++m_failureCount;
    // With the limit at 3, failures one and two return here and the third switches the mode on.
    // Count and mode change under one lock, so of several threads reporting failures only one goes
    // on to tell the engine.
    if (m_failureCount < TriggerFailOpenCount) return;
    m_failOpened = true;
  }
  HC_LOG(5, "[MT] %s: Turn ON Fail-Open mode", m_name.c_str());
  // Called after m_stateLock is released, because the engine may write its state file and other
  // users of this object should not wait for the disk.
  Singleton<HCEngine>::GetInstance().UpdateServiceFailOpenState(m_service, true);
}

bool HCMonitorThread::IsFailOpened() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_failOpened;
}

int32_t HCMonitorThread::GetFailureCount() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_failureCount;
}

void HCMonitorThread::UpdateMonitorStatus(bool ok) {
  if (!ok) return;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Outside fail-open mode a successful check changes nothing, so a count of 2 stays 2.
    if (!m_failOpened) return;
    m_failOpened = false;
    m_failureCount = 0;
  }
  HC_LOG(5, "[MT] %s: Turn OFF Fail-Open mode", m_name.c_str());
  Singleton<HCEngine>::GetInstance().UpdateServiceFailOpenState(m_service, false);
}

void HCMonitorThread::SetChecking(bool checking) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_checking = checking;
}

bool HCMonitorThread::IsChecking() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_checking;
}

bool HCMonitorThread::WaitSignal() {
  std::unique_lock<std::mutex> lock(m_waitLock);
  // The condition is tested before sleeping and after each wake-up, which covers both a request
  // that came early and a spurious wake-up.
  m_waitCond.wait(lock, [this] { return m_wakeRequested || m_stopRequested; });
  // A stop wins over a request that is pending at the same time.
  if (m_stopRequested) return false;
  m_wakeRequested = false;
  return true;
}

void* HCMonitorThread::ThreadMonitorEntryFunc(void* object) {
  auto* self = static_cast<HCMonitorThread*>(object);
  if (self == nullptr) return nullptr;
  while (self->WaitSignal()) {
    HC_LOG(7, "[MT] %s: Receive signal", self->m_name.c_str());
    // Without a check routine the request is used up and the mode stays as it is.
    if (self->m_check == nullptr) continue;
    self->SetChecking(true);
    const bool ok = self->m_check();
    // The result is applied while m_checking is still set, so SendSignal refuses new requests
    // until the mode is up to date.
    self->UpdateMonitorStatus(ok);
    self->SetChecking(false);
  }
  return nullptr;
}
