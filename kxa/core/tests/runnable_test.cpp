/*
 * Checks the life of a CRunnable thread: start, waits inside TestDestroy, requests to exit,
 * signals and join, and then how log lines from threads reach the disk. FnThread lets each test
 * supply the thread's body as a lambda. Promises and futures fix the order of steps between the
 * test and its thread, so the long waits of 60 s end early through a request and not by timing.
 * The signal tests change a handler of the whole process and put the old one back.
 */
#include "kxa/core/runnable.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kxa/core/dom.h"
#include "kxa/core/log2disk.h"
#include "kxa/core/trace.h"
#include "services_fixture.h"

using KxaCore::CDom;
using KxaCore::CRunnable;
using KxaCore::DomPtr;

namespace {

// Runs a function as its OnRun.
class FnThread : public CRunnable {
 public:
  explicit FnThread(std::function<void(FnThread&)> fn) : CRunnable(), m_fn(std::move(fn)) {}
  // Joined here and not left to the base class, because m_fn is destroyed right after this body
  // and the thread may still be running it.
  ~FnThread() override { join(); }
  void OnRun() override { m_fn(*this); }

 private:
  std::function<void(FnThread&)> m_fn;
};

TEST(core_Runnable, RunsUntilExitIsRequestedAndJoins) {
  std::atomic<int> rounds{0};
  std::atomic<bool> left{false};
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  std::promise<CDom*> seenDom;
  FnThread t([&](FnThread& self) {
    seenDom.set_value(self.GetDom());
    while (!self.TestDestroy(60000, nullptr)) ++rounds;
    // The request is not used up by the wait that reported it; a later call still sees it.
    EXPECT_TRUE(self.TestDestroy());
    left = true;
  });
  // Set before start, so that the thread finds it from its first step.
  t.SetDom(dom.get());
  ASSERT_EQ(t.start(), 0);
  EXPECT_EQ(seenDom.get_future().get(), dom.get());
  // Also callable from outside the thread; nothing has been requested yet.
  EXPECT_FALSE(t.TestDestroy());
  t.RequestExit();
  EXPECT_EQ(t.join(), nullptr);
  EXPECT_TRUE(left);
  EXPECT_EQ(rounds, 0) << "a 60 s wait ended without a request";
  EXPECT_EQ(t.join(), nullptr) << "a second join returns at once";
}

TEST(core_Runnable, AwakenEndsOneWaitWithoutAskingToExit) {
  std::promise<bool> firstWait;
  std::promise<void> proceed;
  // Taken before the thread starts, so the lambda only waits on a future that already exists.
  std::future<void> proceedF = proceed.get_future();
  std::atomic<bool> exitSeen{false};
  FnThread t([&](FnThread& self) {
    bool awakened = false;
    const bool exitRequested = self.TestDestroy(60000, &awakened);
    firstWait.set_value(!exitRequested && awakened);
    proceedF.wait();
    // The flag must come back false here: the earlier awakening was used up by the first wait, and
    // this one ends because of the request.
    exitSeen = self.TestDestroy(60000, &awakened) && !awakened;
  });
  ASSERT_EQ(t.start(), 0);
  // The thread may not have reached its wait yet, so the awakening has to be kept until it does.
  t.Awaken();
  EXPECT_TRUE(firstWait.get_future().get());
  // Requested before the thread is let go, so its second wait finds the request already made.
  t.RequestExit();
  proceed.set_value();
  t.join();
  EXPECT_TRUE(exitSeen);
}

TEST(core_Runnable, AWaitWithoutRequestTimesOut) {
  std::promise<std::pair<bool, bool>> result;
  FnThread t([&](FnThread& self) {
    // Starts as true to show that a timeout writes false into it.
    bool awakened = true;
    const bool exit = self.TestDestroy(20, &awakened);
    result.set_value({exit, awakened});
  });
  KxaCore::ThreadStart noWait;
  // start need not wait for the thread to run; the future below does the waiting.
  noWait.waitRunning = false;
  ASSERT_EQ(t.start(noWait), 0);
  const auto r = result.get_future().get();
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second);
  t.join();
}

TEST(core_Runnable, StartsOnceAndJoinsEvenWhenNeverStarted) {
  FnThread idle([](FnThread&) {});
  EXPECT_EQ(idle.join(), nullptr);

  FnThread t([](FnThread&) {});
  KxaCore::ThreadStart smallStack;
  smallStack.stackSize = 64 * 1024;
  ASSERT_EQ(t.start(smallStack), 0);
  // Refused until the join, even if the empty function has already returned.
  EXPECT_EQ(t.start(), wxTHREAD_RUNNING);
  t.join();
}

TEST(core_Runnable, ThreadDeleteSignalIsRealTime) {
  EXPECT_GE(CRunnable::SigThreadDelete, SIGRTMIN);
  EXPECT_LE(CRunnable::SigThreadDelete, SIGRTMAX);
}

// An empty handler is enough: a signal that is caught interrupts a blocking call, while an ignored
// one does not.
void NoteSignal(int) {}

TEST(core_Runnable, InterruptBreaksABlockingCallWhenTheSignalIsHandled) {
  struct sigaction sa {
  }, old{};
  // The flags stay zero, so without SA_RESTART the read fails with EINTR and is not resumed by the
  // system.
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(CRunnable::SigThreadDelete, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> readErrno{0};
  FnThread t([&](FnThread&) {
    char c;
    ssize_t n = read(fds[0], &c, 1);  // nobody writes
    // A read that does not fail stores -1, so the loop below ends in that case too and the check
    // on EINTR reports it.
    readErrno = n < 0 ? errno : -1;
  });
  ASSERT_EQ(t.start(), 0);
  // The signal may come before the thread is inside read; send until it ends.
  while (readErrno == 0) {
    t.interrupt();
    usleep(1000);
  }
  t.join();
  EXPECT_EQ(readErrno, EINTR);
  close(fds[0]);
  close(fds[1]);
  // Restored after the join, when no further signal can be sent to the thread.
  sigaction(CRunnable::SigThreadDelete, &old, nullptr);
}

TEST(core_Runnable, InterruptSendsNothingWithoutAHandler) {
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(CRunnable::SigThreadDelete, &dfl, &old), 0);
  // The long wait keeps the thread alive while interrupt is called.
  FnThread t([](FnThread& self) { self.TestDestroy(60000, nullptr); });
  ASSERT_EQ(t.start(), 0);
  t.interrupt();  // the default action would end the whole test process
  t.RequestExit();
  t.join();
  sigaction(CRunnable::SigThreadDelete, &old, nullptr);
}

// wxWidgets holds back lines logged by secondary threads until the main
// thread is idle; a CRunnable writes them to the disk log at once.
TEST(core_Runnable, LinesLoggedOnTheThreadReachTheDiskAtOnce) {
  KxaTest::TempDir tmp;
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  // The work path and the name together give the log file, kx_agent.log in the temporary
  // directory.
  dom->Set("app.path.work", tmp.path());
  dom->Set("app.name", "kx_agent");
  KxaCore::CLog2Disk log;
  log.SetDom(dom.get());
  KxaTest::ActiveLog active(&log);

  std::promise<void> logged;
  std::promise<void> release;
  std::future<void> releaseF = release.get_future();
  FnThread t([&](FnThread&) {
    wxLogWarning("from the thread");
    logged.set_value();
    releaseF.wait();
  });
  ASSERT_EQ(t.start(), 0);
  logged.get_future().wait();
  // Read while the thread is still held at releaseF, so the line cannot have been written by a
  // flush at the thread's end.
  const std::string text = KxaTest::ReadFile(tmp / "kx_agent.log");
  release.set_value();
  t.join();
  EXPECT_NE(text.find(" Warning from the thread\n"), std::string::npos) << text;
}

// Threads the core did not start: wxWidgets keeps their messages until the
// main thread flushes, unless they take the disk log with a CThreadDiskLog.
TEST(core_Runnable, AnyThreadReachesTheDiskAtOnceWithAThreadDiskLog) {
  KxaTest::TempDir tmp;
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", tmp.path());
  dom->Set("app.name", "kx_agent");
  KxaCore::CLog2Disk log;
  log.SetDom(dom.get());
  KxaTest::ActiveLog active(&log);

  // Turns on the trace name T, which the plain thread uses below.
  dom->Set("app.trace", "T");
  std::thread plain([] {
    wxLogWarning("plain thread");
    KxaCore::LogTrace("T", __FILE__, __LINE__, "fn", "trace from a plain thread");
  });
  // Joined before the file is read, so a missing line was held back and is not merely late.
  plain.join();
  std::thread direct([] {
    // Takes effect for this thread while the object lives, so it must come before the first log
    // call.
    KxaCore::CThreadDiskLog toDisk;
    wxLogWarning("thread with its disk log");
  });
  direct.join();
  const std::string before = KxaTest::ReadFile(tmp / "kx_agent.log");
  EXPECT_NE(before.find(" Warning thread with its disk log\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("Warning plain thread"), std::string::npos) << before;
  EXPECT_NE(before.find(" Trace T runnable_test.cpp:"), std::string::npos)
      << "traces never wait: " << before;

  wxLog::FlushActive();  // what the main loop does when woken
  const std::string after = KxaTest::ReadFile(tmp / "kx_agent.log");
  EXPECT_NE(after.find(" Warning plain thread\n"), std::string::npos) << after;
}

}  // namespace
