// Test host for libtavd_healthcheck: defines the host functions and tavd_log_mask that the
// library resolves from the executable (linked with ENABLE_EXPORTS), records the events it
// receives and the log lines the library writes, and offers probe services whose result
// and timing a test controls.
#ifndef HC_HOST_FIXTURE_H
#define HC_HOST_FIXTURE_H

#include "healthcheck.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace hc_test {

// One event as the host received it, copied out of the record and its payload.
struct HostEvent {
  uint64_t header = 0;
  uint32_t kind = 0;
  void* freeFn = nullptr;
  int32_t status = 0;
  bool messageNull = true;
  std::string message;
};

// Clears recorded events, log lines and the log hook; send accepts, alloc succeeds, log
// mask 0xFF.
void ResetHost();
// Result send_tavd_event_async returns from now on.
void SetSendResult(int result);
// When true, tavd_event_alloc yields null.
void SetAllocFails(bool fails);
std::vector<HostEvent> Events();
// Records allocated but not yet released.
int OutstandingRecords();

std::vector<std::string> Logs();
void ClearLogs();
// Called with every log line, on the thread that writes it and with no lock of the test
// host held, until replaced; ResetHost removes it.
void SetLogHook(std::function<void(const std::string&)> hook);
// Number of log lines containing text.
size_t CountLogs(const std::string& text);
// Waits (up to a generous guard time) until at least count lines contain text.
bool WaitForLog(const std::string& text, size_t count = 1);
// Polls pred until it holds or the guard time passes.
bool WaitUntil(const std::function<bool()>& pred);

// A gate that probe or check routines pass through: Enter blocks until Open.
class Gate {
 public:
  void Enter();
  void Open();
  bool WaitEntered(int count);
  int Entered();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
  int m_entered = 0;
};

// A service whose probe reports `result` and `error` (strdup'd, replacing the previous
// text); with a gate, the probe waits at it first. `record` must stay the first member.
struct TestService {
  hc_srv_data_t record;
  bool result = true;
  const char* error = nullptr;
  Gate* gate = nullptr;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};

  TestService();
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;
};
// The probe routine of TestService.
void* TestProbe(void* service_field);

// Runs each test in a fresh temporary working directory (where "health_state" lives).
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string m_dir;
  std::string m_oldCwd;

 private:
  std::unique_ptr<KxaTesting::TempDir> m_temp;
};

// While one lives, pthread_create with default attributes fails (EAGAIN): the default
// stack is made larger than any address space. Start no thread of your own meanwhile.
class ThreadCreationFails {
 public:
  ThreadCreationFails();
  ~ThreadCreationFails();
  ThreadCreationFails(const ThreadCreationFails&) = delete;
  ThreadCreationFails& operator=(const ThreadCreationFails&) = delete;

 private:
  pthread_attr_t m_saved;
  bool m_active = false;
};

// For suites that use the library's singleton engine; call once it exists. Its destructor
// writes "health_state" into the working directory of the moment the process exits; this
// makes that a directory already removed, so no file is left where the tests were started.
void LeaveNoStateFileAtExit();

bool FileExists(const std::string& path);
std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// Names of the entries of the current directory, sorted.
std::vector<std::string> ListCwd();

}  // namespace hc_test

#endif  // HC_HOST_FIXTURE_H
