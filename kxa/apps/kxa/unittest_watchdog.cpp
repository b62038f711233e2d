// The --unittest watchdog: a per-thread timer (SIGEV_THREAD_ID), so that
// SIGALRM reaches the script thread whatever the other threads block.
#include "kxa/apps/kxa/unittest_watchdog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>
#include <lua.hpp>

namespace {

// The name of the environment variable that overrides the limit (a seam for
// tests, which cannot wait ten minutes).
const char* const kLimitVariable = "KXA_UNITTEST_WATCHDOG_SECONDS";

// After expiry: every instruction (and call) of the state raises an error,
// until no Lua code is left to run. The collector stays stopped.
void StopHook(lua_State* L, lua_Debug*) {
  lua_gc(L, LUA_GCSTOP, 0);
  luaL_error(L, "the unit-test watchdog stopped the test run: its time limit has passed");
}

}  // namespace

int CUnitTestWatchdog::LimitSeconds() {
  const char* text = std::getenv(kLimitVariable);
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultSeconds;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxSeconds) {
    wxLogWarning("Ignoring %s=%s: not a number of seconds from 1 to %d", kLimitVariable,
                 wxString(text), kMaxSeconds);
    return kDefaultSeconds;
  }
  return static_cast<int>(value);
}

CUnitTestWatchdog::CUnitTestWatchdog(lua_State* L, int seconds) : m_L(L), m_seconds(seconds) {
  // The signal must not be blocked here, or the timer's signal would wait.
  sigset_t alarmSet;
  sigemptyset(&alarmSet);
  sigaddset(&alarmSet, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmSet, nullptr);

  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev.sigev_value.sival_ptr = this;
  ev._sigev_un._tid = gettid();  // sigev_notify_thread_id, which glibc does not name
  if (timer_create(CLOCK_MONOTONIC, &ev, &m_timer) != 0) {
    wxLogSysError("timer_create: the unit-test watchdog is off");
    return;
  }
  m_armed = true;
  // Once expired it goes on interrupting, every second, a blocking call that
  // the first signal did not end.
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  when.it_value.tv_sec = seconds;
  when.it_interval.tv_sec = 1;
  if (timer_settime(m_timer, 0, &when, nullptr) != 0)
    wxLogSysError("timer_settime: the unit-test watchdog is off");
}

CUnitTestWatchdog::~CUnitTestWatchdog() {
  if (!m_armed) return;
  sigset_t alarmSet, previous;
  sigemptyset(&alarmSet);
  sigaddset(&alarmSet, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarmSet, &previous);
  timer_delete(m_timer);
  // A signal of the timer that is already pending carries this object's
  // address: take it here (an outside SIGALRM taken with it only ever
  // interrupted a call).
  const struct timespec now = {0, 0};
  while (sigtimedwait(&alarmSet, nullptr, &now) == SIGALRM) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CUnitTestWatchdog::OnSignal(int sig, siginfo_t* info, void*) {
  if (sig != SIGALRM || info == nullptr || info->si_code != SI_TIMER) return;
  auto* self = static_cast<CUnitTestWatchdog*>(info->si_value.sival_ptr);
  if (self == nullptr) return;
  self->m_expired = 1;
  // Safe in a signal handler (the stand-alone interpreter stops on SIGINT so).
  if (self->m_L) lua_sethook(self->m_L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}
