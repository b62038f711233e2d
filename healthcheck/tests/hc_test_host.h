// Test host for libtavd_healthcheck: defines the host functions and tavd_log_mask that the
// library resolves from the executable (linked with ENABLE_EXPORTS), records the events it
// receives and the log lines the library writes, and offers probe services whose result
// and timing a test controls.
#ifndef HC_TEST_HOST_H
#define HC_TEST_HOST_H

#include "healthcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hc_test {

// One event as the host received it, copied out of the record and its payload.
struct HostEvent {
    uint64_t header = 0;
    uint32_t kind = 0;
    void *freeFn = nullptr;
    int32_t status = 0;
    bool messageNull = true;
    std::string message;
};

// Clears recorded events and log lines; send accepts, alloc succeeds, log mask 0xFF.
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
// Number of log lines containing text.
size_t CountLogs(const std::string &text);
// Waits (up to a generous guard time) until at least count lines contain text.
bool WaitForLog(const std::string &text, size_t count = 1);
// Polls pred until it holds or the guard time passes.
bool WaitUntil(const std::function<bool()> &pred);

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
    const char *error = nullptr;
    Gate *gate = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> finished{0};

    TestService();
    ~TestService();
    TestService(const TestService &) = delete;
    TestService &operator=(const TestService &) = delete;
};
// The probe routine of TestService.
void *TestProbe(void *service_field);

// Runs each test in a fresh temporary working directory (where "health_state" lives).
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string m_dir;
    std::string m_oldCwd;
};

bool FileExists(const std::string &path);
std::vector<unsigned char> ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const std::vector<unsigned char> &bytes);
// Names of the entries of the current directory.
std::vector<std::string> ListCwd();

}  // namespace hc_test

#endif  // HC_TEST_HOST_H
