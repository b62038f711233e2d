/*
 * Classifies how a worker ended as an event, and looks up state and event in a constant table for
 * the next state and action, leaving the caller to carry them out.
 */
#include "kxa/apps/kxa/supervisor_states.h"

#include <signal.h>

namespace {

using State = SupervisorState;
using Event = SupervisorEvent;
using Action = SupervisorAction;

struct Row {
  State state;
  Event event;
  SupervisorStep step;
};

// Each state and event pair has one row, so row order does not matter. A row into kStopping needs
// a kEndWith action, since Run() turns any other into -1.
constexpr Row kTable[] = {
    {State::kDelaying, Event::kLimitReached, {State::kStopping, Action::kEndWithFailure}},
    {State::kDelaying, Event::kStartDue, {State::kStarting, Action::kNone}},
    {State::kStarting, Event::kStopPending, {State::kStopping, Action::kEndWithZero}},
    {State::kStarting, Event::kWorkerForked, {State::kRunning, Action::kNone}},
    {State::kStarting, Event::kFailed, {State::kStopping, Action::kEndWithFailure}},
    {State::kRunning, Event::kFailed, {State::kStopping, Action::kEndWithFailure}},
    {State::kRunning, Event::kWorkerExited, {State::kStopping, Action::kEndWithExitCode}},
    {State::kRunning, Event::kDriverStopAsked, {State::kDelaying, Action::kStopDriver}},
    {State::kRunning, Event::kWorkerTerminated, {State::kStopping, Action::kEndWithZero}},
    {State::kRunning, Event::kWorkerKilled, {State::kDelaying, Action::kNone}},
    {State::kRunning, Event::kWorkerKilledInStop, {State::kStopping, Action::kEndWithZero}},
};

}  // namespace

SupervisorStep NextStep(SupervisorState state, SupervisorEvent event) {
  for (const Row& row : kTable)
    if (row.state == state && row.event == event) return row.step;
  // kStopping has no rows, so every event paired with it ends here.
  return {State::kStopping, Action::kEndWithFailure};
}

SupervisorEvent EventForEnd(const WorkerEnd& end, bool stopAsked) {
  if (!end.killed()) return end.code == 3 ? Event::kDriverStopAsked : Event::kWorkerExited;
  // Tested before stopAsked: a SIGTERM sent to the worker alone also ends the supervisor with 0,
  // while SIGKILL without a stop leads to a restart.
  if (end.signal == SIGTERM) return Event::kWorkerTerminated;
  return stopAsked ? Event::kWorkerKilledInStop : Event::kWorkerKilled;
}
