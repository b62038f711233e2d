// Monitor threads and fail-open mode, against the library's engine singleton.
#include "hc_host_fixture.h"

#include <cerrno>
#include <memory>
#include <thread>

using namespace hc_test;

namespace {

// Fixture for the monitor tests. Check is a static function, so its result, call count and gate
// are static too and SetUp must reset them; the trigger count and the engine's fail-open word also
// outlive a test.
class hc_monitor : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    HCMonitorThread::TriggerFailOpenCount = 3;
    HCEngine& engine = Singleton<HCEngine>::GetInstance();
    LeaveNoStateFileAtExit();
    // The engine singleton keeps its word between tests of one process, so services 0 to 31 clear
    // all 32 bits. Clearing a set bit writes log lines and the state file, which is why the file
    // is removed and the logs are cleared after this loop.
    for (uint32_t s = 0; s < 32; ++s) engine.UpdateServiceFailOpenState(s, false);
    unlink("health_state");
    ClearLogs();
    g_checkResult = true;
    g_checkCalls = 0;
    g_checkGate = nullptr;
  }
  void TearDown() override {
    HCMonitorThread::TriggerFailOpenCount = 3;
    TempDirTest::TearDown();
  }
  // The engine's fail-open word; service s maps to bit s % 32.
  static uint32_t Word() { return Singleton<HCEngine>::GetInstance().GetFailOpenStates(); }

 public:
  static std::atomic<bool> g_checkResult;
  static std::atomic<int> g_checkCalls;
  static Gate* g_checkGate;
  // The call is counted before the gate, so a test can see a check that has begun but is still
  // held; the result is read after the gate.
  static bool Check() {
    ++g_checkCalls;
    if (g_checkGate) g_checkGate->Enter();
    return g_checkResult;
  }
};
std::atomic<bool> hc_monitor::g_checkResult{true};
std::atomic<int> hc_monitor::g_checkCalls{0};
Gate* hc_monitor::g_checkGate = nullptr;

}  // namespace

// No thread runs here: IncreaseFailureCount switches the mode on the calling thread once the count
// reaches the trigger of 3.
TEST_F(hc_monitor, ThirdFailureTurnsFailOpenOn) {
  HCMonitorThread mt;
  mt.m_service = 3;
  mt.m_name = "svcA";
  mt.IncreaseFailureCount();
  mt.IncreaseFailureCount();
  EXPECT_FALSE(mt.IsFailOpened());
  EXPECT_EQ(Word(), 0u);
  EXPECT_FALSE(FileExists("health_state"));
  mt.IncreaseFailureCount();
  EXPECT_TRUE(mt.IsFailOpened());
  EXPECT_EQ(mt.GetFailureCount(), 3);
  EXPECT_EQ(Word(), 8u);
  EXPECT_EQ(CountLogs("[kx_am/5] | [MT] svcA: Turn ON Fail-Open mode | hc_monitor_thread:"), 1u);
  const auto file = ReadBytes("health_state");
  ASSERT_EQ(file.size(), 10u);
  // Byte 6 is the lowest byte of the little-endian word, after four count bytes and two state
  // bytes; service 3 gives 1 << 3 = 8.
  EXPECT_EQ(file[6], 8);
  mt.IncreaseFailureCount();  // not counted in fail-open mode
  EXPECT_EQ(mt.GetFailureCount(), 3);
  EXPECT_EQ(CountLogs("Turn ON"), 1u);
}

// A good result matters in fail-open mode: there it clears the bit and resets the count to 0, so
// three new failures are needed. In normal mode it leaves earlier failures counted.
TEST_F(hc_monitor, RecoveryResultsFollowTheStateTable) {
  HCMonitorThread mt;
  mt.m_service = 5;
  mt.m_name = "svcB";
  // Good checks in normal mode do not lower the count.
  mt.IncreaseFailureCount();
  mt.UpdateMonitorStatus(true);
  mt.IncreaseFailureCount();
  mt.UpdateMonitorStatus(true);
  EXPECT_EQ(mt.GetFailureCount(), 2);
  mt.IncreaseFailureCount();
  ASSERT_TRUE(mt.IsFailOpened());
  mt.UpdateMonitorStatus(false);
  EXPECT_TRUE(mt.IsFailOpened());
  EXPECT_EQ(Word(), 1u << 5);
  mt.UpdateMonitorStatus(true);
  EXPECT_FALSE(mt.IsFailOpened());
  EXPECT_EQ(mt.GetFailureCount(), 0);
  EXPECT_EQ(Word(), 0u);
  EXPECT_EQ(CountLogs("[kx_am/5] | [MT] svcB: Turn OFF Fail-Open mode | hc_monitor_thread:"), 1u);
  EXPECT_EQ(ReadBytes("health_state")[6], 0);
  mt.IncreaseFailureCount();
  mt.IncreaseFailureCount();
  EXPECT_FALSE(mt.IsFailOpened());
  mt.IncreaseFailureCount();
  EXPECT_TRUE(mt.IsFailOpened());
}

// The static trigger is compared at the time of the failure, not captured at construction: with 1
// the first failure is enough, and after recovery the raised value of 2 lets the first one pass.
TEST_F(hc_monitor, TriggerCountIsReadAtEveryFailure) {
  HCMonitorThread mt;
  mt.m_service = 2;
  HCMonitorThread::TriggerFailOpenCount = 1;
  mt.IncreaseFailureCount();
  EXPECT_TRUE(mt.IsFailOpened());
  mt.UpdateMonitorStatus(true);
  HCMonitorThread::TriggerFailOpenCount = 2;
  mt.IncreaseFailureCount();
  EXPECT_FALSE(mt.IsFailOpened());
  mt.IncreaseFailureCount();
  EXPECT_TRUE(mt.IsFailOpened());
}

// Each object keeps its own mode, but services 1 and 33 share a bit (33 % 32 = 1), so the word
// shows the last change by either: a's recovery clears the bit while b is still in fail-open mode.
TEST_F(hc_monitor, ServicesSharingABitFollowTheLastChange) {
  HCMonitorThread a, b;
  a.m_service = 1;
  b.m_service = 33;
  HCMonitorThread::TriggerFailOpenCount = 1;
  a.IncreaseFailureCount();
  EXPECT_EQ(Word(), 2u);
  ASSERT_EQ(unlink("health_state"), 0);
  ClearLogs();
  b.IncreaseFailureCount();  // bit already on: no file, no word line
  EXPECT_TRUE(b.IsFailOpened());
  EXPECT_FALSE(FileExists("health_state"));
  EXPECT_EQ(CountLogs("Update service failopen state"), 0u);
  a.UpdateMonitorStatus(true);
  EXPECT_EQ(Word(), 0u);
  EXPECT_TRUE(b.IsFailOpened());
  EXPECT_EQ(ReadBytes("health_state"), (std::vector<unsigned char>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(hc_monitor, RecoveryCheckOnTheMonitorThread) {
  HCMonitorThread mt;
  mt.m_service = 7;
  mt.m_name = "svcC";
  mt.m_check = Check;
  ASSERT_TRUE(mt.ThreadStart());
  EXPECT_EQ(CountLogs("[kx_am/7] | [MT] svcC: Monitor thread started | hc_monitor_thread:"), 1u);
  for (int i = 0; i < 3; ++i) mt.IncreaseFailureCount();
  ASSERT_TRUE(mt.IsFailOpened());
  g_checkResult = false;
  mt.SendSignal();  // right after the start: kept until the thread sleeps
  ASSERT_TRUE(WaitUntil([] { return g_checkCalls == 1; }));
  // The call count rises when the check starts; a signal sent before it ends would be dropped, so
  // the second one has to wait for this.
  ASSERT_TRUE(WaitUntil([&] { return !mt.IsChecking(); }));
  EXPECT_TRUE(mt.IsFailOpened());
  g_checkResult = true;
  mt.SendSignal();
  ASSERT_TRUE(WaitForLog("[MT] svcC: Turn OFF Fail-Open mode"));
  EXPECT_EQ(CountLogs("[kx_am/7] | [MT] svcC: Receive signal | hc_monitor_thread:"), 2u);
  EXPECT_EQ(CountLogs("[kx_am/7] | [MT] svcC: Send signal successfully | hc_monitor_thread:"), 2u);
  // The log line may come before the word is cleared, so the word is polled rather than compared
  // at once.
  ASSERT_TRUE(WaitUntil([] { return Word() == 0; }));
  mt.ThreadStop();
  EXPECT_EQ(CountLogs("[kx_am/7] | [MT] svcC: Canceling monitor thread | hc_monitor_thread:"), 1u);
  EXPECT_EQ(CountLogs("[kx_am/7] | [MT] svcC: Monitor thread stopped | hc_monitor_thread:"), 1u);
  EXPECT_FALSE(mt.IsFailOpened());
}

TEST_F(hc_monitor, SignalDuringCheckIsDroppedAndStopWaitsForCheck) {
  // Declared before mt so that it is destroyed after it, as the monitor thread uses the gate.
  Gate gate;
  g_checkGate = &gate;
  HCMonitorThread mt;
  mt.m_service = 9;
  mt.m_name = "svcD";
  mt.m_check = Check;
  HCMonitorThread::TriggerFailOpenCount = 1;
  mt.IncreaseFailureCount();
  ASSERT_TRUE(mt.ThreadStart());
  mt.SendSignal();
  ASSERT_TRUE(gate.WaitEntered(1));
  mt.SendSignal();
  EXPECT_EQ(
      CountLogs("[kx_am/7] | [MT] svcD: Doing monitor checking, give up | hc_monitor_thread:"), 1u);
  // ThreadStop waits for the running check, which is held at the gate; called on this thread, it
  // would block before the gate could be opened.
  std::thread stopper([&] { mt.ThreadStop(); });
  gate.Open();
  stopper.join();
  // The check ran to its end and its result was applied; there was no second one.
  EXPECT_EQ(g_checkCalls.load(), 1);
  EXPECT_FALSE(mt.IsFailOpened());
  EXPECT_FALSE(mt.IsChecking());
  EXPECT_EQ(Word(), 0u);
  g_checkGate = nullptr;
}

TEST_F(hc_monitor, ThreadThatCannotBeStarted) {
  HCMonitorThread mt;
  mt.m_service = 4;
  mt.m_name = "svcF";
  mt.m_check = Check;
  bool started;
  {
    ThreadCreationFails noThreads;
    started = mt.ThreadStart();
  }
  EXPECT_FALSE(started);
  EXPECT_EQ(CountLogs("[kx_am/3] | [MT] svcF: pthread_create() failed: rc=" +
                      std::to_string(EAGAIN) + " | hc_monitor_thread:"),
            1u);
  EXPECT_EQ(CountLogs("Monitor thread started"), 0u);
  // Fail-open mode can still be entered; a request wakes nobody, so it is never left.
  for (int i = 0; i < 3; ++i) mt.IncreaseFailureCount();
  EXPECT_TRUE(mt.IsFailOpened());
  EXPECT_EQ(Word(), 1u << 4);
  mt.SendSignal();
  mt.ThreadStop();  // not started: nothing to stop
  EXPECT_EQ(CountLogs("Canceling monitor thread"), 0u);
  EXPECT_EQ(g_checkCalls.load(), 0);
  EXPECT_TRUE(mt.IsFailOpened());
}

TEST_F(hc_monitor, SignalWithoutCheckAndDestructionOfRunningObject) {
  auto mt = std::make_unique<HCMonitorThread>();
  mt->m_name = "svcE";
  ASSERT_TRUE(mt->ThreadStart());
  mt->SendSignal();
  // Seeing this line before the reset shows that the thread woke with no check set.
  ASSERT_TRUE(WaitForLog("[MT] svcE: Receive signal"));
  mt.reset();  // stops the thread first
  EXPECT_EQ(CountLogs("[MT] svcE: Monitor thread stopped"), 1u);
  EXPECT_EQ(HCMonitorThread::ThreadMonitorEntryFunc(nullptr), nullptr);

  HCMonitorThread idle;  // never started: stop does nothing
  idle.ThreadStop();
  EXPECT_EQ(CountLogs("Canceling monitor thread"), 1u);
}
