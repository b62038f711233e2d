// The run-time text of the agent's exit line.
#include <string>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/run_time.h"

namespace {

// Going through UTF-8 gives a std::string, which gtest can compare with the literals below and
// print when they differ.
std::string Format(const wxTimeSpan& span) { return std::string(FormatRunTime(span).utf8_str()); }

TEST(agent_unit_format_run_time, Table) {
  struct Case {
    const char* what;
    // The parts are simply added up, so a row may overfill them: 90 min, 75 s and 1500 ms make
    // 5476.5 s, which must print as 01:31:16.500. Days are the largest unit printed.
    wxTimeSpan span;
    const char* expected;
  } cases[] = {
      {"1 h 2 min 3.004 s", wxTimeSpan(1, 2, 3, 4), "0d 01:02:03.004"},
      {"zero", wxTimeSpan(), "0d 00:00:00.000"},
      {"one millisecond", wxTimeSpan::Milliseconds(1), "0d 00:00:00.001"},
      {"just under a day", wxTimeSpan(23, 59, 59, 999), "0d 23:59:59.999"},
      {"exactly a day", wxTimeSpan::Day(), "1d 00:00:00.000"},
      {"hours beyond a day fold into days", wxTimeSpan(49, 5, 6, 7), "2d 01:05:06.007"},
      {"minutes and seconds carry over", wxTimeSpan(0, 90, 75, 1500), "0d 01:31:16.500"},
      {"more than a week stays in days", wxTimeSpan::Days(8) + wxTimeSpan(3, 0, 0, 0),
       "8d 03:00:00.000"},
      {"many days", wxTimeSpan::Days(123) + wxTimeSpan(0, 0, 1, 20), "123d 00:00:01.020"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.span), c.expected) << c.what;
}

TEST(agent_unit_format_run_time, DifferenceOfTwoTimes) {
  // As the exit line computes it: now minus the start time, with milliseconds.
  const wxDateTime start(20, wxDateTime::Dec, 2026, 4, 0, 0, 250);
  // The end is one day, 1 h, 2 min and 3 s later, and 254 - 250 leaves 4 ms, which must come out
  // zero-padded as .004.
  const wxDateTime end(21, wxDateTime::Dec, 2026, 5, 2, 3, 254);
  EXPECT_EQ(Format(end.Subtract(start)), "1d 01:02:03.004");
}

}  // namespace
