// HCEngine: the process-wide engine, its health-check thread and its state file.
#define HC_LOG_MODULE "hc_engine"
#include "hc_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Relative on purpose: the file lives in the host's current directory.
const char hc_state_file[] = "health_state";

const uint32_t kCategories[] = {0, 1};

void PutLE32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetLE32(const unsigned char* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True when the file holds at least count more bytes after the current position; the
// size says so at once, so a count of 4 GiB costs no reading.
bool HasBytes(FILE* f, const struct stat& st, uint64_t count) {
  const long at = std::ftell(f);
  return at >= 0 && static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(at) &&
         static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(at) >= count;
}

}  // namespace

int HCEngine::MaxRetryCount = 3;

extern "C" const uint32_t _lib_version = 1;

template <>
HCEngine& Singleton<HCEngine>::GetInstance() {
  // Thread-safe construction; a constructor that throws leaves it not done, and the
  // destruction is registered once the construction has finished.
  static HCEngine engine;
  return engine;
}

HCEngine::HCEngine()
    : m_thread(),
      m_threadStarted(false),
      m_doing(false),
      m_states{HC_STATE_UNKNOWN, HC_STATE_UNKNOWN},
      m_failOpenStates(0),
      m_wakeRequested(false),
      m_stopRequested(false) {
  ReadPersistantStates();
  m_common.SetCategory(0);
  m_categories[0] = &m_common;
  for (uint32_t category : kCategories) {
    auto it = m_categories.find(category);
    if (it != m_categories.end() && it->second != nullptr)
      it->second->SetHealthState(m_states[category]);
  }
}

HCEngine::~HCEngine() {
  WritePersistantStates();
  FiniHCEngine();
  m_categories.clear();
}

void HCEngine::InitHCSrvData(uint32_t type, uint32_t service, hc_srv_data_t* record,
                             void* (*thread_start)(void*), bool (*should_run)(void)) {
  if (record == nullptr) return;
  record->thread_start = thread_start;
  record->service = service;
  record->type = type;
  record->healthy = false;
  record->errorString = nullptr;
  record->should_run = should_run;
}

void HCEngine::RegisterSrv(hc_srv_data_t* record) {
  if (record == nullptr) return;
  auto it = m_categories.find(record->type);
  if (it == m_categories.end() || it->second == nullptr) return;
  it->second->DumpSrv(record);
  it->second->RegisterSrv(record);
}

int HCEngine::InitHCEngine() {
  if (m_threadStarted) return 0;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_wakeRequested = false;
    m_stopRequested = false;
  }
  const int rc = pthread_create(&m_thread, nullptr, DoHealthThreadFunc, this);
  if (rc == 0) {
    m_threadStarted = true;
    HC_LOG(3, "Create DOHCThread successfully");
  } else {
    HC_LOG(3, "pthread_create failed: %s(%d)", std::strerror(rc), rc);
  }
  return rc;
}

void HCEngine::FiniHCEngine() {
  if (!m_threadStarted) return;
  // The thread looks at the stop only while it sleeps, so a running pass (with its
  // locks and probe threads) always ends before the thread does.
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_stopRequested = true;
  }
  m_waitCond.notify_all();
  pthread_join(m_thread, nullptr);
  m_threadStarted = false;
  std::lock_guard<std::mutex> lock(m_waitLock);
  m_wakeRequested = false;
}

bool HCEngine::WaitDoHCThread() {
  std::unique_lock<std::mutex> lock(m_waitLock);
  m_waitCond.wait(lock, [this] { return m_wakeRequested || m_stopRequested; });
  if (m_stopRequested) return false;
  m_wakeRequested = false;
  return true;
}

void HCEngine::SetDoHCThreadDoing(bool doing) {
  std::lock_guard<std::mutex> lock(m_doingLock);
  m_doing = doing;
}

bool HCEngine::IsDoHCThreadDoing() {
  std::lock_guard<std::mutex> lock(m_doingLock);
  return m_doing;
}

void* HCEngine::DoHealthThreadFunc(void* arg) {
  HCEngine* engine = arg ? static_cast<HCEngine*>(arg) : &Singleton<HCEngine>::GetInstance();
  while (engine->WaitDoHCThread()) {
    engine->SetDoHCThreadDoing(true);
    engine->DoHealthCheck();
    engine->SetDoHCThreadDoing(false);
  }
  return nullptr;
}

void HCEngine::SignalDoHCThread() {
  if (IsDoHCThreadDoing()) {
    HC_LOG(7, "[HealthCheck] Doing health check now, give up");
    return;
  }
  for (uint32_t category : kCategories) {
    auto it = m_categories.find(category);
    if (it == m_categories.end() || it->second == nullptr || !it->second->ShouldRunHC()) continue;
    // Remembered until the thread takes it, so a request that arrives just before the
    // thread goes to sleep (or right after it was started) is not lost.
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      m_wakeRequested = true;
    }
    m_waitCond.notify_one();
    HC_LOG(7, "[HealthCheck] Send signal to DoHealthCheck Thread");
    return;
  }
}

void HCEngine::DoHealthCheck() {
  bool changed = false;
  for (uint32_t category : kCategories) {
    auto it = m_categories.find(category);
    if (it == m_categories.end() || it->second == nullptr || !it->second->ShouldRunHC()) continue;
    HCCategoryBase* object = it->second;
    uint8_t old;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      old = m_states[category];
    }
    object->DoHealthCheck();
    uint8_t now;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      now = object->GetHealthState();
      m_states[category] = now;
    }
    if (now != old) changed = true;
    HC_LOG(7, "[HealthCheck] %s: m_states[%d]=0x%.02X", "DoHealthCheck", static_cast<int>(category),
           static_cast<unsigned>(now));
  }
  if (changed) WritePersistantStates();
}

void HCEngine::UpdateServiceFailOpenState(uint32_t service, bool on) {
  const uint32_t bit = 1u << (service % 32u);
  uint32_t word;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    word = on ? (m_failOpenStates | bit) : (m_failOpenStates & ~bit);
    if (word == m_failOpenStates) return;
    m_failOpenStates = word;
  }
  HC_LOG(7, "[HealthCheck] Update service failopen state to 0x%.08X", word);
  WritePersistantStates();
}

uint8_t HCEngine::GetHealthState(uint32_t category) const {
  if (category >= 2) return HC_STATE_UNKNOWN;
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_states[category];
}

uint32_t HCEngine::GetFailOpenStates() const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_failOpenStates;
}

void HCEngine::ReadPersistantStates() {
  // Whoever can write the host's directory may put anything in the file's place. It is
  // opened without following a link and without waiting (a pipe or a device cannot stop
  // the host's start), and read only when the opened file is a regular file; anything
  // else counts as missing.
  const int fd = open(hc_state_file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const char* what = fd >= 0          ? "is not a regular file"
                       : errno == ELOOP ? "is a symbolic link"
                                        : "cannot be opened";
    HC_LOG(3, "[HealthCheck] Health state file %s %s: states taken as missing", hc_state_file,
           what);
    if (fd >= 0) close(fd);
  } else if (FILE* f = fdopen(fd, "rb")) {
    unsigned char head[4];
    if (std::fread(head, 1, sizeof head, f) == sizeof head) {
      // The count is taken unsigned; only the first two bytes matter, but the states
      // are taken only if the whole run is there.
      const uint32_t count = GetLE32(head);
      unsigned char states[2] = {0, 0};
      const size_t wanted = count < 2 ? count : 2;
      if (std::fread(states, 1, wanted, f) == wanted && HasBytes(f, st, count - wanted)) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        for (size_t i = 0; i < wanted; ++i) m_states[i] = states[i];
        // The fail-open word follows; it is not restored, every run starts
        // without fail-open services.
      }
    }
    std::fclose(f);
  } else {
    close(fd);
    return;
  }
  for (uint32_t category : kCategories)
    HC_LOG(7, "[HealthCheck] Read health state for category[%d]=0x%.02X",
           static_cast<int>(category), static_cast<unsigned>(GetHealthState(category)));
}

void HCEngine::WritePersistantStates() {
  // One writer from the copy to the rename: the file always holds the latest complete
  // record, and a crash leaves either the old or the new file, never a torn one.
  std::lock_guard<std::mutex> fileLock(m_fileLock);
  std::string temp = std::string(hc_state_file) + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return;
  uint8_t states[2];
  uint32_t word;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    states[0] = m_states[0];
    states[1] = m_states[1];
    word = m_failOpenStates;
  }
  unsigned char record[10];
  PutLE32(record, 2);
  record[4] = states[0];
  record[5] = states[1];
  PutLE32(record + 6, word);
  bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, record, sizeof record) && fdatasync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || std::rename(temp.c_str(), hc_state_file) != 0) {
    unlink(temp.c_str());
    return;
  }
  for (uint32_t category : kCategories)
    HC_LOG(7, "[HealthCheck] Write health state for category[%d]=0x%.02X",
           static_cast<int>(category), static_cast<unsigned>(states[category]));
  HC_LOG(7, "[HealthCheck] Write services fail-oepn state: 0x%.08X", word);
}
