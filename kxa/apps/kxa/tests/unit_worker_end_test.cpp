// How the supervisor takes a worker's end: real child processes that exit or
// are killed, waited for as the supervisor waits, their log line, and the
// step the supervisor's table makes from the running state.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/supervisor_states.h"
#include "kxa/apps/kxa/worker_end.h"
#include "kxa/apps/kxa/worker_wait.h"

namespace {

using State = SupervisorState;
using Action = SupervisorAction;

// A child that exits with code, or (code < 0) is killed by signal -code.
// It dumps no core, so the wait status is the plain one.
std::optional<WorkerEnd> EndOfChild(int code) {
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    prctl(PR_SET_DUMPABLE, 0);
    if (code >= 0) _exit(code);
    signal(-code, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, -code);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(-code);
    _exit(99);
  }
  return WaitForWorker(child, [] {});
}

struct Case {
  const char* what;
  std::optional<WorkerEnd> end;
  bool stopAsked;  // a SIGTERM came while the worker ran
  std::string line;
  bool crashed;
  State next;
  Action action;
  int code;  // Action::kEndWithExitCode: the status the supervisor ends with
};

// Exit code 3 and signal 3, exit code 15 and SIGTERM, a core-dump flag: each
// pair must lead to different steps.
TEST(agent_unit_worker_end, EndsOfRealWorkersAndTheSupervisorsStep) {
  const int withCore = WCOREFLAG;
  const Case cases[] = {
      {"exit 0", EndOfChild(0), false, "Child process exited with status 0 (exit 0)", false,
       State::kStopping, Action::kEndWithExitCode, 0},
      {"exit 3", EndOfChild(3), false, "Child process exited with status 768 (exit 3)", false,
       State::kDelaying, Action::kStopDriver, 0},
      {"exit 3 after a stop", EndOfChild(3), true, "Child process exited with status 768 (exit 3)",
       false, State::kDelaying, Action::kStopDriver, 0},
      {"exit 15", EndOfChild(15), false, "Child process exited with status 3840 (exit 15)", false,
       State::kStopping, Action::kEndWithExitCode, 15},
      {"exit 255", EndOfChild(255), true, "Child process exited with status 65280 (exit 255)",
       false, State::kStopping, Action::kEndWithExitCode, 255},
      {"SIGTERM", EndOfChild(-SIGTERM), false,
       "Child process exited with status 15 (signal 15: Terminated)", false, State::kStopping,
       Action::kEndWithZero, 0},
      {"SIGQUIT", EndOfChild(-SIGQUIT), false,
       "Child process exited with status 3 (signal 3: Quit)", false, State::kDelaying,
       Action::kNone, 0},
      {"SIGKILL", EndOfChild(-SIGKILL), false,
       "Child process exited with status 9 (signal 9: Killed)", false, State::kDelaying,
       Action::kNone, 0},
      {"SIGKILL after a stop", EndOfChild(-SIGKILL), true,
       "Child process exited with status 9 (signal 9: Killed)", false, State::kStopping,
       Action::kEndWithZero, 0},
      {"SIGSEGV", EndOfChild(-SIGSEGV), false,
       "Child process crashed with status 11 (signal 11: Segmentation fault)", true,
       State::kDelaying, Action::kNone, 0},
      {"SIGABRT", EndOfChild(-SIGABRT), false,
       "Child process crashed with status 6 (signal 6: Aborted)", true, State::kDelaying,
       Action::kNone, 0},
      {"signal 40", EndOfChild(-40), false,
       "Child process exited with status 40 (signal 40: Unknown Signal)", false, State::kDelaying,
       Action::kNone, 0},
      // Statuses with the core-dump flag, as a worker that dumped core ends.
      {"SIGSEGV, core", WorkerEnd::FromWaitStatus(W_EXITCODE(0, SIGSEGV) | withCore), false,
       "Child process crashed with status 139 (signal 11: Segmentation fault)", true,
       State::kDelaying, Action::kNone, 0},
      {"SIGQUIT, core", WorkerEnd::FromWaitStatus(W_EXITCODE(0, SIGQUIT) | withCore), false,
       "Child process exited with status 131 (signal 3: Quit)", false, State::kDelaying,
       Action::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.end.has_value());
    EXPECT_EQ(c.end->Describe(), c.line);
    EXPECT_EQ(c.end->crashed(), c.crashed);
    const SupervisorStep step = NextStep(State::kRunning, EventForEnd(*c.end, c.stopAsked));
    EXPECT_EQ(step.next, c.next);
    EXPECT_EQ(step.action, c.action);
    if (step.action == Action::kEndWithExitCode) {
      EXPECT_EQ(c.end->code, c.code);
    }
  }
}

// A stop or a continue is no end: the wait goes on.
TEST(agent_unit_worker_end, StopAndContinueAreNoEnd) {
  EXPECT_FALSE(WorkerEnd::FromWaitStatus(W_STOPCODE(SIGSTOP)).has_value());
  EXPECT_FALSE(WorkerEnd::FromWaitStatus(W_STOPCODE(SIGTERM)).has_value());
  EXPECT_FALSE(WorkerEnd::FromWaitStatus(0xffff).has_value());  // continued
}

// The loop ends exactly when the table leads into stopping, and only then
// with the status an end action names: a step into stopping without one, or
// an end action elsewhere, would end (or go on) with the wrong status.
TEST(agent_unit_worker_end, OnlyStepsIntoStoppingEnd) {
  const State states[] = {State::kDelaying, State::kStarting, State::kRunning, State::kStopping};
  for (const State state : states) {
    for (int e = 0; e <= static_cast<int>(SupervisorEvent::kWorkerKilledInStop); ++e) {
      SCOPED_TRACE("state " + std::to_string(static_cast<int>(state)) + ", event " +
                   std::to_string(e));
      const SupervisorStep step = NextStep(state, static_cast<SupervisorEvent>(e));
      const bool ends = step.action == Action::kEndWithZero ||
                        step.action == Action::kEndWithFailure ||
                        step.action == Action::kEndWithExitCode;
      EXPECT_EQ(step.next == State::kStopping, ends);
    }
  }
}

}  // namespace
