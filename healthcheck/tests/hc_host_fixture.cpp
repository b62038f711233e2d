// Host side of the test executables; see hc_host_fixture.h.
#include "hc_host_fixture.h"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "testing/temp_dir.h"
#include "testing/wait.h"

extern "C" {
// Plays the host for the tests: it supplies the event functions and log mask, captures log lines
// through a GLib handler, and offers probes, gates and failure switches. A sent event is copied
// into a list and its payload freed at once, so tests inspect copies. Captured logs, events and
// switches are globals guarded by g_mutex, because probe threads, the engine's thread and the test
// reach them. ResetHost puts them back before a test. The rest prepares a temporary directory,
// makes thread creation fail on demand and handles small files.
unsigned int tavd_log_mask = 0xFF;
}

namespace hc_test {
namespace {

// Upper limit of 20 seconds for the waits below, so that a hang turns into a failed wait instead
// of a stuck test run.
const auto kGuard = std::chrono::milliseconds(20000);

std::mutex g_mutex;
std::condition_variable g_logCond;
std::vector<std::string> g_logs;
std::vector<HostEvent> g_events;
int g_sendResult = 0;
bool g_allocFails = false;
int g_outstanding = 0;
std::function<void(const std::string&)> g_logHook;

// The hook is copied under the lock and called after it is released. A hook that reads the logs,
// or waits for a thread that logs, would otherwise deadlock on g_mutex.
void CaptureLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logs.emplace_back(message);
    g_logCond.notify_all();
    hook = g_logHook;
  }
  if (hook) hook(message);
}

// Installed once per process for GLib's default domain. The fatal and recursion flags are included
// because a handler set without them does not receive such messages.
void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        CaptureLog, nullptr);
  });
}

// The event record is raw memory to this code, so fields are copied out by offset; memcpy avoids
// alignment and aliasing trouble.
template <class T>
T Field(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}

}  // namespace
}  // namespace hc_test

using namespace hc_test;

// Returns 64 zeroed bytes whatever kind is asked for. Only a successful allocation is counted, to
// be balanced by tavd_event_release.
extern "C" void* tavd_event_alloc(int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_allocFails) return nullptr;
  ++g_outstanding;
  return std::calloc(1, 64);
}

// Everything of interest is copied before the payload is freed, and the caller must not touch the
// payload afterwards, even on an error result. The record itself remains the caller's to release.
// The event is listed whatever g_sendResult is, so the list counts attempts.
extern "C" int send_tavd_event_async(void* event) {
  HostEvent e;
  e.header = Field<uint64_t>(event, HC_EVENT_OFFSET_HEADER);
  e.kind = Field<uint32_t>(event, HC_EVENT_OFFSET_KIND);
  e.freeFn = Field<void*>(event, HC_EVENT_OFFSET_FREE_FN);
  auto* payload = Field<tavd_hc_cat_common_event*>(event, HC_EVENT_OFFSET_PAYLOAD);
  e.status = payload->status;
  e.messageNull = payload->message == nullptr;
  if (payload->message) e.message = payload->message;
  // Delivery is "done" at once here; the host frees the payload whatever it answers.
  auto freeFn = Field<void (*)(void*)>(event, HC_EVENT_OFFSET_FREE_FN);
  freeFn(payload);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(e);
  return g_sendResult;
}

extern "C" void tavd_event_release(void* event) {
  std::free(event);
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_outstanding;
}

extern "C" void tavd_event_free_hc_cat_common(void* payload) {
  auto* p = static_cast<tavd_hc_cat_common_event*>(payload);
  if (p == nullptr) return;
  std::free(p->message);
  std::free(p);
}

namespace hc_test {

// g_outstanding is not reset, so a record that one test fails to release still shows in the count
// of later tests.
void ResetHost() {
  InstallHandler();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logs.clear();
  g_events.clear();
  g_sendResult = 0;
  g_allocFails = false;
  g_logHook = nullptr;
  tavd_log_mask = 0xFF;
}

// A log call that has already copied the old hook may still run it after this returns.
void SetLogHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logHook = std::move(hook);
}

void SetSendResult(int result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sendResult = result;
}

void SetAllocFails(bool fails) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_allocFails = fails;
}

std::vector<HostEvent> Events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

int OutstandingRecords() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_outstanding;
}

std::vector<std::string> Logs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_logs;
}

void ClearLogs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logs.clear();
}

// Counts matching lines, not occurrences within a line. The caller must hold g_mutex; WaitForLog
// needs this form because its predicate runs with the lock already taken.
static size_t CountLocked(const std::string& text) {
  size_t n = 0;
  for (const auto& line : g_logs)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

size_t CountLogs(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked(text);
}

// Lines captured before the call count as well, so the wait ends at once if enough are present.
// Returns false when the time limit passes first.
bool WaitForLog(const std::string& text, size_t count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_logCond.wait_for(lock, kGuard, [&] { return CountLocked(text) >= count; });
}

bool WaitUntil(const std::function<bool()>& pred) {
  return KxaTesting::WaitUntil(pred, static_cast<int>(kGuard.count()), 1);
}

// One condition variable serves both the probes waiting for the opening and the test waiting for
// entries, so notify_all is needed. After the time limit the probe goes on even if the gate is
// closed, which lets joins finish.
void Gate::Enter() {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_entered;
  m_cond.notify_all();
  m_cond.wait_for(lock, kGuard, [this] { return m_open; });
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open = true;
  m_cond.notify_all();
}

bool Gate::WaitEntered(int count) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, kGuard, [&] { return m_entered >= count; });
}

int Gate::Entered() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entered;
}

// A zeroed record gives errorString a null pointer, which both the probe and the destructor can
// pass to free.
TestService::TestService() { std::memset(&record, 0, sizeof record); }

TestService::~TestService() { std::free(record.errorString); }

// The argument is the address of the record's service field, so the probe steps back 8 bytes to
// the record. The second cast requires record to be the first member of TestService. The gate
// comes before the results are written, so a held probe leaves the old flag and text in place, and
// finished rises last.
void* TestProbe(void* service_field) {
  auto* record = reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(service_field) -
                                                  offsetof(hc_srv_data_t, service));
  auto* service = reinterpret_cast<TestService*>(record);
  service->runs++;
  if (service->gate) service->gate->Enter();
  record->healthy = service->result;
  std::free(record->errorString);
  record->errorString = service->error ? strdup(service->error) : nullptr;
  service->finished++;
  return nullptr;
}

void TempDirTest::SetUp() {
  ResetHost();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  m_oldCwd = cwd;
  m_temp = std::make_unique<KxaTesting::TempDir>("hc_test");
  m_dir = m_temp->path();
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
}

// The directory is left before it is removed, so the process does not stay in a deleted one. An
// empty m_oldCwd means that SetUp failed before it could note the old path.
void TempDirTest::TearDown() {
  if (!m_oldCwd.empty()) {
    EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
  }
  m_temp.reset();
}

// Sets the process-wide default stack size to 2^62 bytes, more than can be mapped, so that
// creating a thread with default attributes fails with EAGAIN. This reaches std::thread as well,
// so no helper threads can be started while the object lives.
ThreadCreationFails::ThreadCreationFails() {
  if (pthread_getattr_default_np(&m_saved) != 0) {
    pthread_attr_init(&m_saved);  // only so that the destructor may destroy it
    ADD_FAILURE() << "pthread_getattr_default_np failed";
    return;
  }
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // True only if both calls succeed; the destructor puts the saved defaults back only in that
  // case.
  m_active = pthread_attr_setstacksize(&huge, size_t{1} << 62) == 0 &&
             pthread_setattr_default_np(&huge) == 0;
  pthread_attr_destroy(&huge);
  EXPECT_TRUE(m_active);
}

ThreadCreationFails::~ThreadCreationFails() {
  if (m_active) pthread_setattr_default_np(&m_saved);
  pthread_attr_destroy(&m_saved);
}

void LeaveNoStateFileAtExit() {
  // Registered after the engine was constructed, so it runs before the engine's destructor.
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      std::string tmpl = (std::filesystem::temp_directory_path() / "hc_exit.XXXXXX").string();
      // mkdtemp rewrites the X characters in place, so it needs a writable buffer. The process
      // then sits in a directory that has been removed, where no file can be created, so a state
      // file written by relative path during exit leaves nothing behind.
      if (mkdtemp(&tmpl[0]) != nullptr && chdir(tmpl.c_str()) == 0) rmdir(tmpl.c_str());
    });
  });
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::string data = KxaTesting::ReadFile(path);
  return std::vector<unsigned char>(data.begin(), data.end());
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  KxaTesting::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> ListCwd() { return KxaTesting::ListDir("."); }

}  // namespace hc_test
