/*
 * Checks which modules may trace and what a trace line looks like in the disk log. The active
 * wxLog target leads to a CLog2Disk, that one to its domain, and the domain's "app.trace" and
 * "app.trace+" lists decide; when a link is missing, nothing is enabled. So a log has to be active
 * and have its domain before a test traces, and the writing tests then read the log file back.
 */
#include "kxa/core/trace.h"

#include <optional>

#include <gtest/gtest.h>

#include "kxa/core/dom.h"
#include "kxa/core/log2disk.h"
#include "services_fixture.h"

using KxaCore::CDom;
using KxaCore::CLog2Disk;
using KxaCore::DomPtr;
using KxaCore::LogTraceIsEnabled;

namespace {

// The active disk log of kx_agent in a scratch work folder, with the trace
// list "Appl"; the log file is kx_agent.log in tmp.
struct ApplTraceLog {
  // Members are built in declaration order, so log exists when active installs it. They go in
  // reverse: the previous target is back before log is destroyed, and log goes before its domain
  // and its folder.
  ApplTraceLog() : dom(CDom::New(nullptr, nullptr, nullptr, false)), active(&log) {
    dom->Set("app.path.work", tmp.path());
    dom->Set("app.name", "kx_agent");
    dom->Set("app.trace", "Appl");
    log.SetDom(dom.get());
  }
  KxaTest::TempDir tmp;
  DomPtr dom;
  CLog2Disk log;
  KxaTest::ActiveLog active;
};

TEST(core_Trace, EnabledPerModuleByEitherList) {
  struct Case {
    std::optional<std::string> trace, tracePlus;
    const char* module;
    bool enabled;
  };
  // Lists are split at commas alone: "Appl, Cmd" gives "Appl" and " Cmd", so "Cmd" fails and "
  // Cmd" matches. An item "*" in either list also enables modules that are not named.
  const Case cases[] = {
      {"Appl,Cmd", std::nullopt, "Appl", true},
      {"Appl,Cmd", std::nullopt, "Cmd", true},
      {std::nullopt, "Appl,Cmd,Srvc,kxa.Heartbeat,kxa.ListenThread,kxa.PluginUtils",
       "kxa.Heartbeat", true},
      {std::nullopt, "Appl,Cmd,Srvc,kxa.Heartbeat", "kxa", false},
      {"Appl", "Srvc", "Srvc", true},
      {"Appl,Cmd", "", "appl", false},  // case-sensitive
      {"Appl,Cmd", "", "App", false},   // whole names only
      {"Appl, Cmd", "", "Cmd", false},  // exact: no blanks trimmed
      {"Appl, Cmd", "", " Cmd", true},
      {"*", std::nullopt, "Anything", true},
      {std::nullopt, "*", "Lua", true},
      {"Appl,*", "", "Other", true},
      {"Cmd,,", "", "", false},  // an empty name is never enabled by name
      {"", "", "Appl", false},
      {std::nullopt, std::nullopt, "Appl", false},
  };
  CLog2Disk log;
  KxaTest::ActiveLog active(&log);
  for (const Case& c : cases) {
    DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
    if (c.trace) dom->Set("app.trace", *c.trace);
    if (c.tracePlus) dom->Set("app.trace+", *c.tracePlus);
    log.SetDom(dom.get());
    EXPECT_EQ(LogTraceIsEnabled(c.module), c.enabled)
        << "module '" << c.module << "' trace '" << c.trace.value_or("<unset>") << "' trace+ '"
        << c.tracePlus.value_or("<unset>") << "'";
    // dom ends with this pass while log lives on, so the log must let go of it first.
    log.SetDom(nullptr);
  }
}

TEST(core_Trace, NothingIsEnabledWithoutADiskLogOrDomain) {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.trace", "*");
  {
    KxaTest::CapturedLog other;  // active, but not a disk log
    EXPECT_FALSE(LogTraceIsEnabled("Appl"));
  }
  CLog2Disk log;
  KxaTest::ActiveLog active(&log);
  // The right kind of target, but without a domain. The same call turns true once SetDom supplies
  // the list.
  EXPECT_FALSE(LogTraceIsEnabled("Appl"));
  log.SetDom(dom.get());
  EXPECT_TRUE(LogTraceIsEnabled("Appl"));
}

TEST(core_Trace, WritesModuleFileLineAndFunctionToTheDiskLog) {
  ApplTraceLog appl;
  const KxaTest::TempDir& tmp = appl.tmp;

  KxaCore::LogTrace("Appl", "/src/kxa/apps/kxa/kxa.cpp", 123, "OnInit", "FIPS mode is OFF");
  KxaCore::LogTrace("Cmd", "x.cpp", 1, "f", "not enabled, not written");
  // KXA_TRACE reports the line it stands on, which is the next one; keep the two statements
  // adjacent.
  const int line = __LINE__ + 1;
  KXA_TRACE("Appl", "app.lua.zippath '%s' ", "a.zip;b.zip");
  KXA_TRACE("Cmd", "%s", "not written either");

  const std::vector<std::string> lines =
      KxaTest::SplitLines(KxaTest::ReadFile(tmp / "kx_agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  // Starting at the blank before the process id leaves the timestamp out of the comparison.
  const std::string prefix = " " + std::to_string(getpid()) + " Trace ";
  EXPECT_NE(lines[0].find(prefix + "Appl kxa.cpp:123 OnInit: FIPS mode is OFF"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(prefix + "Appl trace_test.cpp:" + std::to_string(line) +
                          " TestBody: "
                          "app.lua.zippath 'a.zip;b.zip' "),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].back(), ' ') << "the text is written exactly, trailing blank included";
}

// Text given as UTF-8 makes the same line as that text given as a wxString:
// UTF-8 kept, control characters escaped (a NUL and a C1 control included),
// a tab and everything after a NUL kept.
TEST(core_Trace, TextInUtf8MakesTheSameLineAsAWxString) {
  ApplTraceLog appl;
  const KxaTest::TempDir& tmp = appl.tmp;

  // The literal is split where a hex escape would swallow the following letter, as in "\x01c" or
  // "\x85e".
  const char raw[] =
      "caf\xc3\xa9 \xe6\x97\xa5 a\nb\x01"
      "c\0d\xc2\x85"
      "e\tf\x7f";
  // The length is passed because the NUL inside would otherwise end the text early; the - 1 drops
  // the literal's own closing NUL.
  const std::string text(raw, sizeof raw - 1);
  KxaCore::LogTrace("Appl", "/src/y.cpp", 7, "F", wxString::FromUTF8(text.data(), text.size()));
  KxaCore::LogTraceUtf8("Appl", "/src/y.cpp", 7, "F", text);
  KxaCore::LogTraceUtf8("Cmd", "/src/y.cpp", 8, "F", "not enabled, not written");

  const std::vector<std::string> lines =
      KxaTest::SplitLines(KxaTest::ReadFile(tmp / "kx_agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  // Escapes go byte by byte: the newline becomes \x0a and the control character U+0085, two bytes
  // in UTF-8, becomes \xc2\x85.
  const std::string expected =
      " " + std::to_string(getpid()) +
      " Trace Appl y.cpp:7 F: caf\xc3\xa9 \xe6\x97\xa5 a\\x0ab\\x01c\\x00d\\xc2\\x85e\tf\\x7f";
  for (const std::string& line : lines) {
    const size_t at = line.find(' ', line.find(' ') + 1);  // after the date and the time
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at), expected);
  }
}

}  // namespace
