// The supervisor's restart rules, played through with a clock the test sets.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/restart_policy.h"

namespace {

constexpr int64_t kT = 1800000000;  // some moment in 2027

// A worker that fails at once every time. Each start is decided when the
// previous worker ended, that is when the previous delay ran out, and records
// the time of its decision (before its own delay): decisions at t, t, t+1,
// t+3, ..., workers running from t, t+1, t+3, t+7, ..., delays doubling from
// 1 to 64 s. The ninth start finds all eight recorded ones inside the window
// and is refused.
TEST(agent_unit_restart_policy, NineQuickStarts) {
  struct Step {
    int64_t at;  // seconds after kT
    int n;
    int delayMs;
  };
  const Step steps[] = {
      {0, 0, 0},    {0, 1, 1000},   {1, 2, 2000},   {3, 3, 4000},
      {7, 4, 8000}, {15, 5, 16000}, {31, 6, 32000}, {63, 7, 64000},
  };
  RestartPolicy policy;
  for (const Step& step : steps) {
    SCOPED_TRACE("decision at t+" + std::to_string(step.at));
    const RestartPolicy::Decision d = policy.Decide(kT + step.at);
    EXPECT_FALSE(d.refused);
    EXPECT_EQ(d.n, step.n);
    EXPECT_EQ(d.delayMs, step.delayMs);
    policy.RecordStart(kT + step.at);
  }
  // The eighth worker ran from t+63+64; when it ends, the ninth start is due.
  const RestartPolicy::Decision ninth = policy.Decide(kT + 127);
  EXPECT_TRUE(ninth.refused);
  EXPECT_EQ(ninth.n, 8);

  // Deciding changes nothing: asked again, the answer is the same.
  EXPECT_TRUE(policy.Decide(kT + 127).refused);
}

// The recorded starts that count are those strictly later than now - 512.
TEST(agent_unit_restart_policy, WindowOfTheMostRecentStart) {
  struct Case {
    const char* what;
    int64_t crashAfter;  // seconds after the only recorded start
    int n;
    int delayMs;
  };
  const Case cases[] = {
      {"crash at once", 0, 1, 1000},
      {"crash after 1 s", 1, 1, 1000},
      {"crash after 511 s", 511, 1, 1000},
      {"crash after exactly 512 s: the start is no longer inside", 512, 0, 0},
      {"crash after more than 512 s", 513, 0, 0},
      {"crash after a day", 86400, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartPolicy policy;
    policy.RecordStart(kT);
    const RestartPolicy::Decision d = policy.Decide(kT + c.crashAfter);
    EXPECT_FALSE(d.refused);
    EXPECT_EQ(d.n, c.n);
    EXPECT_EQ(d.delayMs, c.delayMs);
  }
}

// Old starts leave the window and stop counting; the ring keeps only the last
// eight, so a long-running agent with many restarts is judged on recent ones.
TEST(agent_unit_restart_policy, OldStartsLeaveTheWindow) {
  RestartPolicy policy;
  // Eight starts long ago, then the ninth much later: no delay.
  for (int k = 0; k < 8; ++k) policy.RecordStart(kT + k);
  RestartPolicy::Decision d = policy.Decide(kT + 7 + 600);
  EXPECT_FALSE(d.refused);
  EXPECT_EQ(d.n, 0);
  EXPECT_EQ(d.delayMs, 0);
  policy.RecordStart(kT + 607);  // overwrites the oldest slot

  // Three quick starts after that one: the seven old ones stay outside.
  d = policy.Decide(kT + 608);
  EXPECT_EQ(d.n, 1);
  EXPECT_EQ(d.delayMs, 1000);

  // Starts spread so that only the last three lie within 512 s of now.
  RestartPolicy spread;
  for (int64_t at : {0, 100, 200, 300, 400, 700, 800, 900}) spread.RecordStart(kT + at);
  d = spread.Decide(kT + 1000);  // window: later than kT + 488
  EXPECT_FALSE(d.refused);
  EXPECT_EQ(d.n, 3);
  EXPECT_EQ(d.delayMs, 4000);
}

// The clock may step back (an administrator sets the time): starts "in the
// future" count as inside the window, so a clock jump never lifts the limit.
TEST(agent_unit_restart_policy, FutureStartsCount) {
  RestartPolicy policy;
  for (int k = 0; k < 8; ++k) policy.RecordStart(kT + 1000 + k);
  const RestartPolicy::Decision d = policy.Decide(kT);
  EXPECT_TRUE(d.refused);
  EXPECT_EQ(d.n, 8);
}

}  // namespace
