// Categories: registration, parallel probes, judgement, events and their records.
#include "hc_host_fixture.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

using namespace hc_test;

namespace {

// Drives a health category with fake services whose probes give a preset result and error text,
// then checks the state it settles on, the events it sends and the lines it logs. Most tests add
// services through Add, run DoHealthCheck and read back what the host side of the fixture has
// captured. The category works on the services' own records through pointers, so the probes'
// results and the taking of error texts show up in m_services. That vector is declared before
// m_cat and therefore destroyed after it. State persists between checks, so a test's second check
// is judged against the first one's outcome.
class hc_category : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHost();
    m_cat.SetCategory(0);
  }
  // The service lives on the heap so that its record keeps its address when the vector grows.
  // Gates, veto routines and flags may be set on the returned reference until the check starts.
  // Service numbers that are equal modulo 32 make the expectation here fail.
  TestService& Add(uint32_t service, bool result, const char* error = nullptr) {
    m_services.push_back(std::make_unique<TestService>());
    TestService& s = *m_services.back();
    s.result = result;
    s.error = error;
    s.record.thread_start = TestProbe;
    s.record.service = service;
    EXPECT_TRUE(m_cat.RegisterSrv(&s.record));
    return s;
  }
  std::vector<std::unique_ptr<TestService>> m_services;  // outlive cat's use of them
  HCCategoryCommon m_cat;
};

}  // namespace

// The offsets assume 8-byte pointers: thread_start fills 0 to 7, two 32-bit numbers follow at 8
// and 12, and the flag at 16 is padded to 24 so that errorString is aligned. TestProbe depends on
// the same layout when it steps back from the service field to its record.
TEST(hc_layout, RecordsHaveTheSharedLayout) {
  EXPECT_EQ(offsetof(hc_srv_data_t, thread_start), 0u);
  EXPECT_EQ(offsetof(hc_srv_data_t, service), 8u);
  EXPECT_EQ(offsetof(hc_srv_data_t, type), 12u);
  EXPECT_EQ(offsetof(hc_srv_data_t, healthy), 16u);
  EXPECT_EQ(offsetof(hc_srv_data_t, errorString), 24u);
  EXPECT_EQ(offsetof(hc_srv_data_t, should_run), 32u);
  EXPECT_EQ(sizeof(tavd_hc_cat_common_event), 16u);
  EXPECT_EQ(offsetof(tavd_hc_cat_common_event, message), 8u);
  EXPECT_EQ(_lib_version, 1u);
  EXPECT_EQ(HCEngine::MaxRetryCount, 3);
  EXPECT_EQ(HCMonitorThread::TriggerFailOpenCount, 3);
}

// Registration is tracked as one bit per service number modulo 32. Here 3 sets 0x08 and 4 sets
// 0x10, so the mask ends as 0x18; the two refused calls must leave no bit behind.
TEST_F(hc_category, RegistrationRefusesNullAndSameLowBits) {
  Add(3, true);
  hc_srv_data_t again{};
  again.service = 35;  // 35 % 32 == 3
  EXPECT_FALSE(m_cat.RegisterSrv(&again));
  EXPECT_FALSE(m_cat.RegisterSrv(nullptr));
  Add(4, true);
  EXPECT_EQ(m_cat.GetRegistered(), (1u << 3) | (1u << 4));
}

// One row of the judgement table: the state before the check, the probes' outcomes, and the state
// and event expected afterwards. In these rows 0 is unknown, 1 connected and 2 disconnected; an
// event's status equals the new state.
struct JudgeCase {
  const char* name;
  uint8_t initial;
  std::vector<std::pair<bool, const char*>> services;  // probe result, error text
  uint8_t state;
  int events;      // 0 or 1
  int32_t status;  // of the event
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the struct's raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class hc_judge : public hc_category, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(hc_judge, MovesStateAndSendsEvents) {
  const JudgeCase& c = GetParam();
  m_cat.SetHealthState(c.initial);
  uint32_t number = 1;
  // Numbers start at 1 and rise with the list, so no two services collide and the expected order
  // of joined texts is the order of the row.
  for (const auto& s : c.services) Add(number++, s.first, s.second);
  m_cat.DoHealthCheck();
  EXPECT_EQ(m_cat.GetHealthState(), c.state);
  const auto events = Events();
  ASSERT_EQ(static_cast<int>(events.size()), c.events);
  // The event record must be released after sending as well as allocated before it, so the balance
  // returns to zero even when an event went out.
  EXPECT_EQ(OutstandingRecords(), 0);
  if (c.events == 1) {
    EXPECT_EQ(events[0].header, UINT64_C(0x0000200000040000));
    EXPECT_EQ(events[0].kind, 0x0004000Bu);
    EXPECT_EQ(events[0].freeFn, reinterpret_cast<void*>(&tavd_event_free_hc_cat_common));
    EXPECT_EQ(events[0].status, c.status);
    EXPECT_FALSE(events[0].messageNull);
    EXPECT_EQ(events[0].message, c.message);
    const char* kind = c.status == 1 ? "CONNECTED" : "DISCONNECTED";
    EXPECT_EQ(CountLogs(std::string("[kx_am/5] | [HealthCheck] Send out ") + kind +
                        " event for category 0 | hc_cat_common:"),
              1u);
  } else {
    EXPECT_EQ(CountLogs("[kx_am/5]"), 0u);
  }
  // Texts are consumed only by a disconnected event, and only those of unhealthy services.
  for (size_t i = 0; i < c.services.size(); ++i) {
    const hc_srv_data_t& r = m_services[i]->record;
    // A text is taken when the event reports disconnection and its service is unhealthy. In
    // TextsJoinedInOrder, "first" and "second" are taken and their pointers become null, while
    // "stale" stays because its probe succeeded. With no event, an unhealthy service keeps its
    // text too.
    const bool taken = c.events == 1 && c.status == 2 && !c.services[i].first;
    if (c.services[i].second && !taken)
      EXPECT_STREQ(r.errorString, c.services[i].second) << i;
    else
      EXPECT_EQ(r.errorString, nullptr) << i;
  }
  EXPECT_EQ(CountLogs("[HealthCheck] Health state for category 0 is " + std::to_string(c.state)),
            1u);
}

// Events belong to the moves 0 to 2, 1 to 2 and 2 to 1. The move 0 to 1 is silent, as is a state
// that stays the same; an odd state such as 7 is replaced by 1 or 2 without an event. A service
// without text adds no separator either, hence "first|second" and not "first||second".
INSTANTIATE_TEST_SUITE_P(
    hc_cases, hc_judge,
    ::testing::Values(
        JudgeCase{"UnknownAllHealthySilent",
                  0,
                  {{true, nullptr}, {true, nullptr}, {true, nullptr}},
                  1,
                  0,
                  0,
                  ""},
        JudgeCase{"UnknownOneUnhealthy",
                  0,
                  {{true, nullptr}, {false, "svc2 down"}, {true, nullptr}},
                  2,
                  1,
                  2,
                  "svc2 down"},
        JudgeCase{"TextsJoinedInOrder",
                  1,
                  {{false, "first"}, {false, nullptr}, {true, "stale"}, {false, "second"}},
                  2,
                  1,
                  2,
                  "first|second"},
        JudgeCase{"UnhealthyWithoutTextGivesEmpty", 0, {{false, nullptr}}, 2, 1, 2, ""},
        JudgeCase{"DisconnectedToConnected",
                  2,
                  {{true, nullptr}, {true, nullptr}},
                  1,
                  1,
                  1,
                  "Ombrix and Nerith Service are connected"},
        JudgeCase{"ConnectedStaysSilent", 1, {{true, nullptr}}, 1, 0, 0, ""},
        JudgeCase{"DisconnectedStaysSilentKeepsText", 2, {{false, "still down"}}, 2, 0, 0, ""},
        JudgeCase{"OddStateHealthySilent", 7, {{true, nullptr}}, 1, 0, 0, ""},
        JudgeCase{"OddStateUnhealthySilent", 7, {{false, "x"}}, 2, 0, 0, ""}),
    [](const ::testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

// The state moves to 2 although the send returns 5, so the second check sees 2 to 2 and sends
// nothing. The host stub records an event before it returns its result, which is why the refused
// attempt is counted in Events().
TEST_F(hc_category, RefusedEventStillMovesState) {
  Add(1, false, "down");
  SetSendResult(5);
  m_cat.DoHealthCheck();
  EXPECT_EQ(m_cat.GetHealthState(), 2);
  EXPECT_EQ(Events().size(), 1u);  // tried once, never again
  EXPECT_EQ(OutstandingRecords(), 0);
  EXPECT_EQ(CountLogs("[kx_am/2] | send_tavd_event_async(TAVD_EVENT_MGMT_HC_CAT_COMMON) failed: 5 "
                      "| hc_cat_common:"),
            1u);
  EXPECT_EQ(CountLogs("[kx_am/5]"), 0u);
  m_cat.DoHealthCheck();
  EXPECT_EQ(Events().size(), 1u);
}

// With no event record there is nothing to send, yet the state still moves and the text has
// already been taken from the service while the message was built.
TEST_F(hc_category, NoEventRecordFreesPayloadAndReportsFailure) {
  TestService& s = Add(1, false, "down");
  SetAllocFails(true);
  m_cat.DoHealthCheck();  // the leak checker of the ASan build sees a payload left behind
  EXPECT_EQ(m_cat.GetHealthState(), 2);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(s.record.errorString, nullptr);
  EXPECT_EQ(CountLogs("[kx_am/5]"), 0u);

  // Both allocations come from the malloc family because the payload's free routine uses free. The
  // test does not free the payload after the call: SendHealthCheckEvent takes ownership even when
  // it returns an error.
  auto* payload =
      static_cast<tavd_hc_cat_common_event*>(std::calloc(1, sizeof(tavd_hc_cat_common_event)));
  payload->message = strdup("x");
  EXPECT_NE(m_cat.SendHealthCheckEvent(payload), 0);
}

// No check runs here, so the records are filled by hand. Service a counts as unhealthy because its
// record starts zeroed. Since the string already holds "pre", the separator goes before the first
// text as well, and the healthy service's text is neither used nor freed.
TEST_F(hc_category, BuildErrorMessageAppendsToGivenText) {
  TestService& a = Add(1, false);
  TestService& b = Add(2, true);
  a.record.errorString = strdup("a");
  b.record.errorString = strdup("b");
  b.record.healthy = true;
  std::string text = "pre";
  m_cat.BuildErrorMessage(text);
  EXPECT_EQ(text, "pre|a");
  EXPECT_EQ(a.record.errorString, nullptr);
  EXPECT_STREQ(b.record.errorString, "b");
}

TEST_F(hc_category, ProbesRunInParallel) {
  // Each probe waits until all three have started; run one after another they would not.
  Gate gate;
  TestService* s[3] = {&Add(1, true), &Add(2, true), &Add(3, true)};
  std::thread opener([&] {
    if (gate.WaitEntered(3)) gate.Open();
  });
  // The gates must be in place before DoHealthCheck, since a probe looks at its gate as soon as it
  // starts.
  for (auto* p : s) p->gate = &gate;
  m_cat.DoHealthCheck();
  opener.join();
  EXPECT_EQ(gate.Entered(), 3);
  for (auto* p : s) EXPECT_EQ(p->finished.load(), 1);
  EXPECT_EQ(m_cat.GetHealthState(), 1);
}

// The gate holds the first check inside its probe, so the second one certainly overlaps it. The
// second must return without running the probe; it still logs the state, which is 0 because
// nothing has been judged yet.
TEST_F(hc_category, SecondCheckDuringAProbeIsRefused) {
  Gate gate;
  TestService& s = Add(1, true);
  s.gate = &gate;
  std::thread first([&] { m_cat.DoHealthCheck(); });
  ASSERT_TRUE(gate.WaitEntered(1));
  m_cat.DoHealthCheck();
  EXPECT_EQ(CountLogs("[kx_am/4] | DoHealthCheck is doing, give up | hc_cat_base:"), 1u);
  EXPECT_EQ(CountLogs("[HealthCheck] Health state for category 0 is 0"), 1u);
  gate.Open();
  first.join();
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(m_cat.GetHealthState(), 1);
}

// The record has a null thread_start, so no probe can refresh its flag. State 2 shows that the
// leftover healthy flag is not believed, even beside a service that is healthy.
TEST_F(hc_category, ProbeWithoutThreadCountsAsUnhealthy) {
  Add(1, true);
  hc_srv_data_t broken{};
  broken.service = 2;
  broken.healthy = true;  // left over from an earlier probe
  ASSERT_TRUE(m_cat.RegisterSrv(&broken));
  m_cat.DoHealthCheck();
  EXPECT_EQ(m_cat.GetHealthState(), 2);
}

TEST_F(hc_category, ProbeThreadThatCannotBeCreatedCountsAsUnhealthy) {
  TestService& a = Add(1, true);
  TestService& b = Add(2, true);
  a.record.healthy = true;  // results of an earlier check
  b.record.healthy = true;
  {
    // The guard's scope covers just this check; leaving it restores thread creation for the check
    // further down.
    ThreadCreationFails noThreads;
    m_cat.DoHealthCheck();
  }
  EXPECT_EQ(a.runs.load() + b.runs.load(), 0);
  EXPECT_FALSE(a.record.healthy);
  EXPECT_FALSE(b.record.healthy);
  EXPECT_EQ(m_cat.GetHealthState(), 2);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].status, 2);
  // Threads can be made again: the next check runs the probes.
  m_cat.DoHealthCheck();
  EXPECT_EQ(a.runs.load() + b.runs.load(), 2);
  EXPECT_EQ(m_cat.GetHealthState(), 1);
}

namespace {
// Tells whether another thread could take the category's lock right now.
class LockProbeCategory : public HCCategoryCommon {
 public:
  // The attempt is made on a separate thread because try_lock on a std::mutex the caller already
  // holds is undefined, and on a recursive one it would succeed. A lock that is obtained is given
  // back at once.
  bool LockedElsewhere() {
    bool locked = false;
    std::thread other([&] {
      if (m_lock.try_lock())
        m_lock.unlock();
      else
        locked = true;
    });
    other.join();
    return locked;
  }
};
}  // namespace

TEST(hc_category_lock, StateLineIsWrittenAfterTheCategoryIsFree) {
  ResetHost();
  TestService s;
  s.record.thread_start = TestProbe;
  LockProbeCategory probe;
  ASSERT_TRUE(probe.RegisterSrv(&s.record));
  std::vector<bool> lockedAtLine;
  // The hook runs on the thread that writes the line, so it sees the lock as it is at that moment.
  // The final comparison with one false also demands that the line appears exactly once. The hook
  // refers to locals, so it is removed before they go away.
  SetLogHook([&](const std::string& line) {
    if (line.find("[HealthCheck] Health state for category 0 is 1") != std::string::npos)
      lockedAtLine.push_back(probe.LockedElsewhere());
  });
  probe.DoHealthCheck();
  SetLogHook(nullptr);
  EXPECT_EQ(lockedAtLine, std::vector<bool>{false});
}

namespace {
// should_run is a plain function pointer and cannot carry a capture, so the routines count their
// calls in globals.
int g_vetoCalls[3];
bool VetoYes0() {
  ++g_vetoCalls[0];
  return true;
}
bool VetoNo1() {
  ++g_vetoCalls[1];
  return false;
}
bool VetoYes2() {
  ++g_vetoCalls[2];
  return true;
}
}  // namespace

// An empty category refuses, a record without a routine counts as consent, and the first routine
// that returns false settles the answer.
TEST_F(hc_category, ShouldRunHC) {
  EXPECT_FALSE(m_cat.ShouldRunHC());
  EXPECT_EQ(CountLogs("[kx_am/7] | [HealthCheck] No service is registered on category 0, give up | "
                      "hc_cat_common:"),
            1u);

  Add(1, true).record.should_run = VetoYes0;
  Add(2, true);  // no veto routine
  EXPECT_TRUE(m_cat.ShouldRunHC());
  Add(3, true).record.should_run = VetoNo1;
  Add(4, true).record.should_run = VetoYes2;
  // The earlier successful call already went through VetoYes0, so the counters are cleared to
  // measure the next call alone.
  std::memset(g_vetoCalls, 0, sizeof g_vetoCalls);
  EXPECT_FALSE(m_cat.ShouldRunHC());
  EXPECT_EQ(g_vetoCalls[0], 1);
  EXPECT_EQ(g_vetoCalls[1], 1);
  EXPECT_EQ(g_vetoCalls[2], 0);  // later routines are not asked
}

TEST_F(hc_category, DumpSrvLineAndLogMask) {
  hc_srv_data_t r{};
  r.service = 3;
  r.type = 0;
  m_cat.DumpSrv(&r);
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string head =
      "[kx_am/7] | [DumpSrv] service=3, type=0, healthy=0, errorString=(null), thread_start=";
  const std::string& l = logs[0];
  EXPECT_EQ(l.compare(0, head.size(), head), 0) << l;
  const size_t where = l.find(" | hc_cat_base:");
  ASSERT_NE(where, std::string::npos) << l;
  const std::string pointer = l.substr(head.size(), where - head.size());
  EXPECT_TRUE(pointer == "(nil)" || pointer == "0x0" || pointer == "(null)") << pointer;
  // 15 is the length of " | hc_cat_base:", so the tail begins at the source line number. A null
  // pointer prints differently between C libraries, hence the three spellings accepted above.
  const std::string tail = l.substr(where + 15);  // "<line>:DumpSrv"
  const size_t colon = tail.find(':');
  ASSERT_NE(colon, std::string::npos) << l;
  EXPECT_GT(std::stoi(tail.substr(0, colon)), 0);
  EXPECT_EQ(tail.substr(colon), ":DumpSrv");

  struct MaskCase {
    unsigned mask;
    size_t level7;
    size_t level5;
  };
  // Bit n of the mask lets level n through. 0x1A0 has bits 5, 7 and 8 set, so both levels appear;
  // 0xFF00 covers bits 8 to 15, so neither does.
  const MaskCase cases[] = {
      {0u, 0, 0}, {1u << 7, 1, 0}, {1u << 5, 0, 1}, {0xFF00u, 0, 0}, {0x1A0u, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    ClearLogs();
    tavd_log_mask = c.mask;
    m_cat.DumpSrv(&r);  // level 7
    // Each mask needs a new category starting at 2: after a healthy check the state is 1, and a
    // further one would send no connected event and so write no level 5 line.
    HCCategoryCommon other;
    other.SetHealthState(2);
    TestService ok;
    ok.record.thread_start = TestProbe;
    other.RegisterSrv(&ok.record);
    other.DoHealthCheck();  // level 5 (connected) and level 7
    EXPECT_EQ(CountLogs("[kx_am/7] | [DumpSrv]"), c.level7);
    EXPECT_EQ(CountLogs("[kx_am/5] |"), c.level5);
    EXPECT_EQ(CountLogs("[kx_am/7] | [HealthCheck] Health state"), c.level7);
  }
}
