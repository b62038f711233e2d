// The domain, the disk log and the idle clock used from many threads at once.
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxa/core/clock.h"
#include "kxa/core/dom.h"
#include "kxa/core/log2disk.h"
#include "kxa/core/trace.h"
#include "services_fixture.h"

using KxaCore::CDom;
using KxaCore::DomPtr;

namespace {

// Each thread writes its own key, which nobody else touches, and one key that all eight fight
// over. Mismatches are only counted in the atomic torn while the threads run, and the main thread
// checks the total after joining them.
TEST(core_Concurrency, DomainSetAndGetFromManyThreads) {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  constexpr int kThreads = 8, kRounds = 2000;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "thread." + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        dom->Set(own, int64_t{i});
        int64_t back = -1;
        // The key has a single writer, so the value just set must come back. A failed read and a
        // wrong value both count as torn.
        if (!dom->Get(own, back) || back != i) ++torn;
        // The shared key changes type from round to round: text in round 0, a bool in round 1, an
        // integer in round 2, then text again in round 3.
        switch (i % 3) {
          case 0:
            dom->Set("shared", "writer-" + std::to_string(t) + "-" + std::to_string(i));
            break;
          case 1:
            dom->Set("shared", i % 2 == 0);
            break;
          default:
            dom->Set("shared", int64_t{i});
            break;
        }
        // Another thread may have replaced the value since the Set above, so the check cannot
        // expect this thread's own value. It accepts any value that some thread could have written
        // in full.
        const std::string s = dom->Get("shared");
        // In "writer-3-1500" the prefix takes 7 characters, the next dash is at index 8, and both
        // "3" and "1500" must be digits. A mix of two writes would break this form.
        const bool whole = s == "true" || s == "false" || KxaTest::IsDigits(s) ||
                           (s.rfind("writer-", 0) == 0 && s.find('-', 7) != std::string::npos &&
                            KxaTest::IsDigits(s.substr(7, s.find('-', 7) - 7)) &&
                            KxaTest::IsDigits(s.substr(s.find('-', 7) + 1)));
        if (!whole) ++torn;
        // This read runs the bool conversion while the stored type keeps changing. Its result
        // depends on timing, so it is not compared with anything.
        bool b = false;
        dom->Get("shared", b);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(torn, 0);
  // The last round stores 1999, so that is the text left under each thread's own key.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(dom->Get("thread." + std::to_string(t)), std::to_string(kRounds - 1));
}

TEST(core_Concurrency, DiskLogLinesFromManyThreadsStayWhole) {
  KxaTest::TempDir tmp;
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", tmp.path());
  dom->Set("app.name", "kx_agent");
  dom->Set("app.trace", "Worker");
  KxaCore::CLog2Disk log;
  KxaTest::ActiveLog active(&log);
  constexpr int kThreads = 8, kLines = 400;
  // wxWidgets creates its per-thread bookkeeping on a thread's first log
  // call, guarded by a static whose fast path ThreadSanitizer cannot see in
  // the uninstrumented library; one thread goes first so that the rest start
  // after it.
  std::thread([] { KxaCore::LogTraceIsEnabled("Worker"); }).join();
  std::vector<std::thread> threads;
  // Half of the lines are logged before the file is known.
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) {
          ++ready;
          while (ready < kThreads + 1) std::this_thread::yield();
        }
        const wxString text = wxString::FromUTF8(
            "t=" + std::to_string(t) + " n=" + std::to_string(i) + " " + std::string(500, 'y'));
        // Odd lines go straight to the log as messages and even lines go through the trace call,
        // so both paths compete for the same file.
        if (i % 2)
          log.WriteLine("Message", text);
        else
          KxaCore::LogTrace("Worker", __FILE__, __LINE__, "worker", text);
      }
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  // All eight threads are waiting at this point, so no line is being logged while the domain is
  // handed over.
  log.SetDom(dom.get());
  ++ready;
  for (std::thread& th : threads) th.join();

  // Trace lines are only written once the domain (which enables them) is known.
  std::map<int, int> perThread;
  const std::string tail = " " + std::string(500, 'y');
  for (const KxaTest::LogLine& l : KxaTest::ReadLog(tmp / "kx_agent.log")) {
    std::string text = l.text;
    if (l.level == "Trace") {
      // A trace text starts like "Worker concurrency_test.cpp:282 worker: t=3 n=200". The digits
      // between head and colon are the source line, and skipping the 9 characters of " worker: "
      // leaves the same text that a message has.
      const std::string head = "Worker concurrency_test.cpp:";
      ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 120);
      const size_t colon = text.find(" worker: ");
      ASSERT_NE(colon, std::string::npos);
      ASSERT_TRUE(KxaTest::IsDigits(text.substr(head.size(), colon - head.size())));
      text = text.substr(colon + 9);
    } else {
      ASSERT_EQ(l.level, "Message");
    }
    int t = -1, n = -1;
    ASSERT_EQ(sscanf(text.c_str(), "t=%d n=%d ", &t, &n), 2) << text.substr(0, 120);
    // The expected line is rebuilt from the two parsed numbers. A lost, extra or foreign character
    // anywhere in the 500 fillers makes the comparison fail.
    ASSERT_EQ(text, "t=" + std::to_string(t) + " n=" + std::to_string(n) + tail)
        << "line cut or mixed";
    ++perThread[t];
  }
  ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
  // Per thread that is 200 messages, the odd lines of both halves, plus 100 traces, the even lines
  // of the second half: 300. Messages logged before the domain was known must therefore reach the
  // file too.
  for (const auto& p : perThread)
    EXPECT_EQ(p.second, kLines / 2 + kLines / 4) << "thread " << p.first;
}

TEST(core_Concurrency, IdleTimeIsCountedPerThread) {
  const int64_t before = KxaCore::ProfilerIdleMillis();
  std::atomic<int64_t> other{-1};
  std::thread th([&] {
    KxaCore::ProfilerRunning();  // running without idle changes nothing
    KxaCore::ProfilerIdle();
    KxaCore::ProfilerIdle();  // a second idle does not restart the count
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    KxaCore::ProfilerRunning();
    other = KxaCore::ProfilerIdleMillis();
  });
  th.join();
  // The sleep lasts at least 30 ms and lies wholly between the first idle call and the running
  // call, so the count cannot be smaller.
  EXPECT_GE(other, 30);
  // The calling thread never went idle here, so the other thread's time must not show up in its
  // count.
  EXPECT_EQ(KxaCore::ProfilerIdleMillis(), before);
}

TEST(core_Concurrency, TimeNowMillisIsTheWallClock) {
  // time() gives whole seconds, so the bounds are wide. If both calls return 100, now must lie
  // between 100000 and 101999.
  const int64_t a = static_cast<int64_t>(time(nullptr)) * 1000;
  const int64_t now = KxaCore::TimeNowMillis();
  const int64_t b =
      (static_cast<int64_t>(time(nullptr)) + 1) * 1000 + 999;  // time() may lag a tick
  EXPECT_GE(now, a);
  EXPECT_LE(now, b);
}

}  // namespace
