// The engine: registry, check pass, health-check thread, requests and stopping.
#include "hc_host_fixture.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

using namespace hc_test;

namespace {

// Exercises the engine with fake services, both through passes called directly and through passes
// requested from its own thread. The engine reads health_state when it is constructed and writes
// it relative to the current directory, so each test runs in a temporary directory. InitHCEngine
// starts the thread, SignalDoHCThread asks it for a pass and FiniHCEngine stops it after a pass in
// progress has ended. Tests follow the thread through captured log lines and through gates that
// hold a probe at a known point.
class hc_engine : public TempDirTest {
 protected:
  // InitHCSrvData resets the whole record, so it has to come before registration. No registration
  // result is checked, which lets tests add services that the engine ignores.
  TestService& Add(HCEngine& engine, uint32_t type, uint32_t service, bool result,
                   const char* error = nullptr, bool (*veto)() = nullptr) {
    m_services.push_back(std::make_unique<TestService>());
    TestService& s = *m_services.back();
    s.result = result;
    s.error = error;
    engine.InitHCSrvData(type, service, &s.record, TestProbe, veto);
    engine.RegisterSrv(&s.record);
    return s;
  }
  // Requests a pass on the thread and waits until it has ended.
  static void PassOnThread(HCEngine& engine, size_t passesSoFar) {
    // Log lines pile up, so the wait is for line number passesSoFar + 1, where direct passes count
    // too. The line is written before the thread stops being busy; without the second wait, a
    // following request could be dropped. A failed ASSERT leaves just this helper, not the calling
    // test.
    engine.SignalDoHCThread();
    ASSERT_TRUE(WaitForLog("[HealthCheck] DoHealthCheck: m_states[0]=", passesSoFar + 1));
    ASSERT_TRUE(WaitUntil([&] { return !engine.IsDoHCThreadDoing(); }));
  }
  std::vector<std::unique_ptr<TestService>> m_services;
};

bool Refuse() { return false; }

}  // namespace

// The record starts uninitialised and its errorString points at memory that did not come from
// malloc, so the call must overwrite the pointer without freeing it.
TEST_F(hc_engine, InitHCSrvDataFillsRecord) {
  HCEngine engine;
  hc_srv_data_t r;
  r.healthy = true;
  r.errorString = reinterpret_cast<char*>(&r);  // garbage the call must replace
  engine.InitHCSrvData(4, 9, &r, TestProbe, Refuse);
  EXPECT_EQ(r.thread_start, TestProbe);
  EXPECT_EQ(r.type, 4u);
  EXPECT_EQ(r.service, 9u);
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.errorString, nullptr);
  EXPECT_EQ(r.should_run, Refuse);
  engine.InitHCSrvData(0, 1, nullptr, TestProbe, nullptr);  // ignored
}

// A second record with the same service number is still dumped to the log but not registered. Had
// it replaced the first one, its healthy result would have given state 1 instead of 2.
TEST_F(hc_engine, RegistrationRules) {
  HCEngine engine;
  ClearLogs();
  Add(engine, 1, 5, true);
  Add(engine, 7, 6, true);
  EXPECT_TRUE(Logs().empty());  // no category object: ignored without a line
  TestService& first = Add(engine, 0, 3, false, "first");
  TestService& dup = Add(engine, 0, 3, true);
  EXPECT_EQ(
      CountLogs(
          "[kx_am/7] | [DumpSrv] service=3, type=0, healthy=0, errorString=(null), thread_start="),
      2u);
  engine.RegisterSrv(nullptr);
  engine.DoHealthCheck();
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(dup.runs.load(), 0);
  EXPECT_EQ(m_services[0]->runs.load() + m_services[1]->runs.load(), 0);
  EXPECT_EQ(engine.GetHealthState(0), 2);
}

TEST_F(hc_engine, PassWritesFileOnlyOnChange) {
  HCEngine engine;
  Add(engine, 0, 1, false, "down");
  engine.DoHealthCheck();
  EXPECT_EQ(ReadBytes("health_state"), (std::vector<unsigned char>{2, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(CountLogs("[kx_am/7] | [HealthCheck] DoHealthCheck: m_states[0]=0x02 | hc_engine:"),
            1u);
  // Removing the file makes a needless write visible: the second pass goes from 2 to 2, so the
  // file must not come back. In its contents, the byte at index 4 is the state of category 0.
  ASSERT_EQ(unlink("health_state"), 0);
  engine.DoHealthCheck();  // still disconnected
  EXPECT_FALSE(FileExists("health_state"));
  EXPECT_EQ(Events().size(), 1u);
}

// An empty category and a vetoed one both stop the request before the thread is signalled.
// Stopping the engine afterwards must not run a pass either, so the probe count stays at 0.
TEST_F(hc_engine, RequestsThatCannotRun) {
  HCEngine engine;
  ASSERT_EQ(engine.InitHCEngine(), 0);
  EXPECT_EQ(CountLogs("[kx_am/3] | Create DOHCThread successfully | hc_engine:"), 1u);
  engine.SignalDoHCThread();  // nothing registered
  EXPECT_EQ(CountLogs("No service is registered on category 0, give up"), 1u);
  TestService& s = Add(engine, 0, 1, true, nullptr, Refuse);
  engine.SignalDoHCThread();  // vetoed
  EXPECT_EQ(CountLogs("Send signal to DoHealthCheck Thread"), 0u);
  engine.DoHealthCheck();  // a pass asks again and skips the vetoed category
  EXPECT_FALSE(FileExists("health_state"));
  engine.FiniHCEngine();
  EXPECT_EQ(s.runs.load(), 0);
  EXPECT_EQ(CountLogs("DoHealthCheck: m_states"), 0u);
}

// The request may arrive before the new thread has begun to wait, and it must not be lost.
TEST_F(hc_engine, RequestRightAfterStartRunsOnePass) {
  HCEngine engine;
  TestService& s = Add(engine, 0, 1, false, "down");
  ASSERT_EQ(engine.InitHCEngine(), 0);
  PassOnThread(engine, 0);
  EXPECT_EQ(CountLogs("[kx_am/7] | [HealthCheck] Send signal to DoHealthCheck Thread | hc_engine:"),
            1u);
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(engine.GetHealthState(0), 2);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].message, "down");
  // Changed only after PassOnThread has seen the pass end, because the probe reads this field on
  // another thread.
  s.result = true;
  PassOnThread(engine, 1);
  EXPECT_EQ(engine.GetHealthState(0), 1);
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].status, 1);
  engine.FiniHCEngine();
  EXPECT_EQ(s.runs.load(), 2);
}

TEST_F(hc_engine, SecondRequestDuringLongProbeIsDropped) {
  HCEngine engine;
  Gate gate;
  TestService& s = Add(engine, 0, 1, true);
  s.gate = &gate;
  ASSERT_EQ(engine.InitHCEngine(), 0);
  engine.SignalDoHCThread();
  // Once the probe has entered the gate, the first pass is certainly under way, so the next
  // request meets a busy thread and is dropped rather than queued.
  ASSERT_TRUE(gate.WaitEntered(1));
  engine.SignalDoHCThread();
  EXPECT_EQ(CountLogs("[kx_am/7] | [HealthCheck] Doing health check now, give up | hc_engine:"),
            1u);
  gate.Open();
  ASSERT_TRUE(WaitForLog("DoHealthCheck: m_states[0]=0x01"));
  engine.FiniHCEngine();  // would run a queued second pass before stopping, if there were one
  EXPECT_EQ(s.runs.load(), 1);
}

TEST_F(hc_engine, CheckFromHostDuringPassIsRefusedByCategory) {
  HCEngine engine;
  Gate gate;
  TestService& s = Add(engine, 0, 1, false, "down");
  s.gate = &gate;
  ASSERT_EQ(engine.InitHCEngine(), 0);
  engine.SignalDoHCThread();
  ASSERT_TRUE(gate.WaitEntered(1));
  // A direct call does not go through the busy test in SignalDoHCThread; the category itself turns
  // it away. The pass still logs its state line, with 0x00 because the held probe has not been
  // judged.
  engine.DoHealthCheck();  // on this thread, while the thread's pass holds the category
  EXPECT_EQ(CountLogs("DoHealthCheck is doing, give up"), 1u);
  EXPECT_EQ(CountLogs("DoHealthCheck: m_states[0]=0x00"), 1u);
  gate.Open();
  engine.FiniHCEngine();
  EXPECT_EQ(engine.GetHealthState(0), 2);
  EXPECT_EQ(s.runs.load(), 1);
}

TEST_F(hc_engine, StopDuringPassWaitsForIt) {
  HCEngine engine;
  Gate gate;
  TestService& s = Add(engine, 0, 1, false, "down");
  s.gate = &gate;
  ASSERT_EQ(engine.InitHCEngine(), 0);
  engine.SignalDoHCThread();
  ASSERT_TRUE(gate.WaitEntered(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    engine.FiniHCEngine();
    stopped = true;
  });
  // The gate opens only after the stopping thread has been launched. Calling FiniHCEngine on this
  // thread first would leave it waiting for a probe that nobody releases until the gate's time
  // limit.
  gate.Open();
  stopper.join();
  // The pass was finished, not cut off: probe joined, judged, event sent, file written.
  EXPECT_EQ(s.finished.load(), 1);
  EXPECT_EQ(engine.GetHealthState(0), 2);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(ReadBytes("health_state"), (std::vector<unsigned char>{2, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
  // No lock was left held: the category and the engine still work, and it restarts.
  s.gate = nullptr;
  s.result = true;
  engine.DoHealthCheck();
  EXPECT_EQ(engine.GetHealthState(0), 1);
  ASSERT_EQ(engine.InitHCEngine(), 0);
  s.result = false;
  // Two state lines exist already, one from the pass during the stop and one from the direct call,
  // so this waits for the third.
  PassOnThread(engine, 2);
  EXPECT_EQ(engine.GetHealthState(0), 2);
  engine.FiniHCEngine();
}

// Stopping an engine that is not running does nothing, and a second start reports success without
// creating another thread, as the single log line shows.
TEST_F(hc_engine, FiniWithoutInitAndRepeatedInit) {
  HCEngine engine;
  engine.FiniHCEngine();
  EXPECT_EQ(engine.InitHCEngine(), 0);
  EXPECT_EQ(engine.InitHCEngine(), 0);  // already running: nothing more
  EXPECT_EQ(CountLogs("Create DOHCThread successfully"), 1u);
  engine.FiniHCEngine();
  engine.FiniHCEngine();
}

TEST_F(hc_engine, ThreadThatCannotBeCreated) {
  HCEngine engine;
  TestService& s = Add(engine, 0, 1, true);
  int rc;
  {
    ThreadCreationFails noThreads;
    rc = engine.InitHCEngine();
  }
  EXPECT_EQ(rc, EAGAIN);
  const std::string line = std::string("[kx_am/3] | pthread_create failed: ") +
                           std::strerror(EAGAIN) + "(" + std::to_string(EAGAIN) + ") | hc_engine:";
  EXPECT_EQ(CountLogs(line), 1u) << line;
  EXPECT_EQ(CountLogs("Create DOHCThread successfully"), 0u);
  // With no thread to take it, this request must not stay pending, or the later successful start
  // would run it.
  engine.SignalDoHCThread();  // wakes nobody
  engine.FiniHCEngine();      // nothing was started
  EXPECT_EQ(s.runs.load(), 0);
  // A later start works and does not run the request made meanwhile.
  ASSERT_EQ(engine.InitHCEngine(), 0);
  engine.FiniHCEngine();
  EXPECT_EQ(s.runs.load(), 0);
  EXPECT_EQ(CountLogs("DoHealthCheck: m_states"), 0u);
}

// The inner scope destroys the engine before the file is read. No pass has run, so the byte for
// category 0 is still 0, and the file comes from the destructor alone.
TEST_F(hc_engine, DestructionStopsThreadAndWritesFile) {
  {
    HCEngine engine;
    Add(engine, 0, 1, true);
    ASSERT_EQ(engine.InitHCEngine(), 0);
    EXPECT_FALSE(FileExists("health_state"));
  }
  EXPECT_EQ(ReadBytes("health_state"), (std::vector<unsigned char>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(hc_engine, StoredDisconnectedStateGivesConnectedEvent) {
  // Index 4 stores 2 for category 0 and index 5 stores 1 for category 1. The engine therefore
  // starts out disconnected, and two healthy probes give the move 2 to 1 that sends a connected
  // event.
  WriteBytes("health_state", {2, 0, 0, 0, 2, 1, 0, 0, 0, 0});
  HCEngine engine;
  EXPECT_EQ(engine.GetHealthState(0), 2);
  Add(engine, 0, 1, true);
  Add(engine, 0, 2, true);
  engine.DoHealthCheck();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].status, 1);
  EXPECT_EQ(Events()[0].message, "Ombrix and Nerith Service are connected");
  // Category 1 has no object; its byte is carried over.
  EXPECT_EQ(ReadBytes("health_state"), (std::vector<unsigned char>{2, 0, 0, 0, 1, 1, 0, 0, 0, 0}));
}
