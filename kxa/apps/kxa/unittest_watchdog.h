// The time limit of a --unittest run: a timer that sends SIGALRM to the
// thread that armed it (the script thread) and, once it expires, stops the
// Lua code running there.
#pragma once

#include <signal.h>
#include <time.h>

struct lua_State;

class CUnitTestWatchdog {
 public:
  // The limit when KXA_UNITTEST_WATCHDOG_SECONDS does not hold a whole
  // number of seconds from 1 to kMaxSeconds.
  static constexpr int kDefaultSeconds = 600;
  static constexpr int kMaxSeconds = 86400;
  // KXA_UNITTEST_WATCHDOG_SECONDS, or kDefaultSeconds.
  static int LimitSeconds();

  // Arms the timer for the calling thread; L is the state whose code is
  // stopped on expiry. Without a timer (timer_create failed) nothing expires.
  CUnitTestWatchdog(lua_State* L, int seconds);
  // Disarms the timer and takes any expiry signal still pending for this
  // thread, so none arrives once the object is gone.
  ~CUnitTestWatchdog();
  CUnitTestWatchdog(const CUnitTestWatchdog&) = delete;
  CUnitTestWatchdog& operator=(const CUnitTestWatchdog&) = delete;

  bool armed() const { return m_armed; }
  // True once the limit was reached.
  bool expired() const { return m_expired != 0; }
  int seconds() const { return m_seconds; }

  // The SIGALRM disposition of the process (SA_SIGINFO, no restart): the
  // signal interrupts the blocking call of the thread it lands on; when it
  // comes from a watchdog's timer, that watchdog also expires: every Lua
  // instruction from then on raises an error and the collector stops, so no
  // finalizer (a pipe's close waiting for its command, say) can block the end.
  static void OnSignal(int sig, siginfo_t* info, void* context);

 private:
  lua_State* m_L;
  int m_seconds;
  timer_t m_timer{};
  bool m_armed = false;
  volatile sig_atomic_t m_expired = 0;
};
