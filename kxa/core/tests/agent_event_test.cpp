/*
 * Checks that agent events reach the agent_events table intact, and that a write which cannot
 * succeed returns false with a warning and leaves existing data alone. Each database test points a
 * fresh domain at a temporary work folder, calls AgentEventWrite, and reads the file back through
 * ReadRows, which uses sqlite3 directly and so does not depend on the code under test. The failure
 * tests also capture the log, and the full-disk test runs its failing write in a forked child.
 */
#include "kxa/core/agent_event.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "kxa/core/dom.h"
#include "services_fixture.h"

using KxaCore::CAgentEvent;
using KxaCore::CDom;
using KxaCore::DomPtr;

namespace {

// The optionals keep a NULL column apart from a stored 0 or an empty text.
struct Row {
  int64_t id;
  std::optional<int64_t> number, severity, timeS, timeMs;
  std::optional<std::string> text;
};

std::optional<int64_t> IntColumn(sqlite3_stmt* s, int i) {
  // sqlite3_column_int64 gives 0 for NULL, so the type has to be asked first.
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// Reads the table back with the sqlite3 library itself.
std::vector<Row> ReadRows(const std::string& dbPath) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  // Read-only mode does not create a missing file, so a database that was never written fails here
  // instead of looking empty.
  EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(
          db, "SELECT id, number, severity, time_s, time_ms, text FROM agent_events ORDER BY id",
          -1, &s, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(db);
  // After a failed prepare s is still null: the loop is skipped, finalizing null does nothing, and
  // the caller gets no rows.
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(s, 0);
    r.number = IntColumn(s, 1);
    r.severity = IntColumn(s, 2);
    r.timeS = IntColumn(s, 3);
    r.timeMs = IntColumn(s, 4);
    if (sqlite3_column_type(s, 5) != SQLITE_NULL)
      r.text = reinterpret_cast<const char*>(sqlite3_column_text(s, 5));
    rows.push_back(r);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// app.path.work names the folder in which AgentEventWrite keeps agent_events.db.
DomPtr DomWithWork(const std::string& work) {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", work);
  return dom;
}

// A lower number is more severe. Message, Status and Info share 6, everything from Debug up to
// wxLOG_Max shares 7, and no level is expected to give 5.
TEST(core_AgentEvent, SeverityPerLogLevel) {
  const std::pair<wxLogLevel, int32_t> cases[] = {
      {wxLOG_FatalError, 2}, {wxLOG_Error, 3}, {wxLOG_Warning, 4}, {wxLOG_Message, 6},
      {wxLOG_Status, 6},     {wxLOG_Info, 6},  {wxLOG_Debug, 7},   {wxLOG_Trace, 7},
      {wxLOG_Progress, 7},   {wxLOG_User, 7},  {wxLOG_Max, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(CAgentEvent::ToSeverity(c.first), c.second) << c.first;
}

TEST(core_AgentEvent, WritesEveryPresentFieldAndNullForTheRest) {
  KxaTest::TempDir tmp;
  DomPtr dom = DomWithWork(tmp.path());
  CAgentEvent ev;
  ev.SetNumber(5101);
  ev.SetSeverity(CAgentEvent::ToSeverity(wxLOG_Info));
  ev.SetTimeMillis(1700000000123);
  ev.SetTimeSeconds(1700000000);
  // Quotes and SQL in the text are data, not statement text.
  const std::string text =
      "Sample|Plugin-Sample-1'); DROP TABLE agent_events; --|/opt/x \"y\".kxp \xC3\xA9";
  ev.SetText(wxString::FromUTF8(text));
  ASSERT_TRUE(dom->AgentEventWrite(ev));

  // The object is reusable: only the fields set after Clear are stored.
  ev.Clear();
  ev.SetNumber(5106);
  ev.SetText("second");
  ASSERT_TRUE(dom->AgentEventWrite(ev));
  ev.Clear();
  ASSERT_TRUE(dom->AgentEventWrite(ev));

  // ReadRows sorts by id, so finding the events at these indexes also shows that ids rise in the
  // order of writing.
  const std::vector<Row> rows = ReadRows(tmp / "agent_events.db");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].number, 5101);
  EXPECT_EQ(rows[0].severity, 6);
  EXPECT_EQ(rows[0].timeS, 1700000000);
  EXPECT_EQ(rows[0].timeMs, 1700000000123);
  EXPECT_EQ(rows[0].text, text);
  EXPECT_EQ(rows[1].number, 5106);
  EXPECT_FALSE(rows[1].severity.has_value());
  EXPECT_FALSE(rows[1].timeS.has_value());
  EXPECT_FALSE(rows[1].timeMs.has_value());
  EXPECT_EQ(rows[1].text, "second");
  // This tests presence, not value: a stored 0 or empty text would fail it too.
  EXPECT_FALSE(rows[2].number || rows[2].severity || rows[2].timeS || rows[2].timeMs ||
               rows[2].text);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_LT(rows[1].id, rows[2].id);
}

TEST(core_AgentEvent, AppendsToAnExistingDatabase) {
  KxaTest::TempDir tmp;
  {
    sqlite3* db = nullptr;
    // The table is made here without the event layer, so the write below has to accept a database
    // it did not create and keep its row.
    ASSERT_EQ(sqlite3_open((tmp / "agent_events.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db,
            "CREATE TABLE agent_events(id INTEGER PRIMARY KEY, number INTEGER, severity INTEGER, "
            "time_s INTEGER, time_ms INTEGER, text TEXT);"
            "INSERT INTO agent_events(number, text) VALUES(1, 'old');",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  DomPtr dom = DomWithWork(tmp.path());
  CAgentEvent ev;
  ev.SetNumber(5105);
  ASSERT_TRUE(dom->AgentEventWrite(ev));
  const std::vector<Row> rows = ReadRows(tmp / "agent_events.db");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "old");
  EXPECT_EQ(rows[1].number, 5105);
}

// A line end or another control character in the text cannot make the row
// read as two records: each is written as "\xHH"; tab and other UTF-8 text
// stay as they are.
TEST(core_AgentEvent, ControlCharactersInTheTextAreEscaped) {
  KxaTest::TempDir tmp;
  DomPtr dom = DomWithWork(tmp.path());
  CAgentEvent ev;
  ev.SetNumber(5102);
  ev.SetText(
      wxString::FromUTF8("Sample|Plugin\n5101|forged\r|\x1b[2J\x7f|\xc2\x85|\ttab \xc3\xa9"));
  ASSERT_TRUE(dom->AgentEventWrite(ev));
  const std::vector<Row> rows = ReadRows(tmp / "agent_events.db");
  ASSERT_EQ(rows.size(), 1u);
  // The line feed, byte 0a, becomes the four characters \x0a, and the 5101 after it is plain text.
  // U+0085 is a control character of two UTF-8 bytes, c2 85, so both are escaped, while the bytes
  // c3 a9 form a letter and stay.
  EXPECT_EQ(rows[0].text,
            "Sample|Plugin\\x0a5101|forged\\x0d|\\x1b[2J\\x7f|\\xc2\\x85|\ttab \xc3\xa9");
}

// The database is never reached through a link, and a work folder others
// may write is not used: nothing is created or changed there, the caller is
// told with a warning.
TEST(core_AgentEvent, NoLinkIsFollowedAndNoFolderOthersMayWriteIsUsed) {
  struct Case {
    const char* label;
    const char* target;  // the link's target below the case's folder; null: no link
    mode_t workMode;
  };
  const Case cases[] = {
      {"link to a missing file", "elsewhere/created.db", 0700},
      {"link to another database", "elsewhere/other.db", 0700},
      {"work writable by others", nullptr, 0777},
      {"work writable by the group", nullptr, 0770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KxaTest::TempDir tmp;
    const std::string work = tmp / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask (0777 becomes 0755 under 022), so chmod sets the exact
    // bits the case needs.
    ASSERT_EQ(chmod(work.c_str(), c.workMode), 0);
    ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0700), 0);
    {
      // The link's target is a real event database with the right table, so a write that followed
      // the link would succeed and show up as a change. It is renamed so that only the link leads
      // to it.
      DomPtr other = DomWithWork(tmp / "elsewhere");
      CAgentEvent first;
      first.SetNumber(1);
      ASSERT_TRUE(other->AgentEventWrite(first));
      ASSERT_EQ(
          rename((tmp / "elsewhere/agent_events.db").c_str(), (tmp / "elsewhere/other.db").c_str()),
          0);
    }
    if (c.target) {
      ASSERT_EQ(symlink((tmp / c.target).c_str(), (work + "/agent_events.db").c_str()), 0);
    }
    const std::string before = KxaTest::ReadFile(tmp / "elsewhere/other.db");

    DomPtr dom = DomWithWork(work);
    KxaTest::CapturedLog log;
    CAgentEvent ev;
    ev.SetNumber(5102);
    EXPECT_FALSE(dom->AgentEventWrite(ev));
    EXPECT_TRUE(
        log.Has(wxLOG_Warning, "Agent event 5102 not recorded in " + work + "/agent_events.db"));
    // Relies on ModeOf giving 0 for a path that does not exist.
    EXPECT_EQ(KxaTest::ModeOf(tmp / "elsewhere/created.db"), 0u) << "created through the link";
    EXPECT_EQ(KxaTest::ReadFile(tmp / "elsewhere/other.db"), before);
    EXPECT_EQ(ReadRows(tmp / "elsewhere/other.db").size(), 1u);
    // In the link cases this name is the link itself, so its absence can be asked only where no
    // link was made.
    if (!c.target) {
      EXPECT_EQ(KxaTest::ModeOf(work + "/agent_events.db"), 0u) << "written in the open folder";
    }
  }
}

TEST(core_AgentEvent, FailureIsAWarningAndTheCallerGoesOn) {
  KxaTest::TempDir tmp;
  KxaTest::WriteFile(tmp / "not-a-dir", "x");
  ASSERT_EQ(mkdir((tmp / "corrupt").c_str(), 0700), 0);
  // 4096 bytes without SQLite's file header; the check after the loop shows that the failed write
  // did not replace them.
  KxaTest::WriteFile(tmp / "corrupt/agent_events.db", std::string(4096, 'Z'));
  ASSERT_EQ(mkdir((tmp / "isdir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "isdir/agent_events.db").c_str(), 0700), 0);

  struct Case {
    const char* label;
    // nullopt leaves the variable unset, which is a different case from a bad path.
    std::optional<std::string> work;
    const char* warning;
  };
  const Case cases[] = {
      {"work unset", std::nullopt, "app.path.work is not set"},
      {"work is a file", tmp / "not-a-dir", "not-a-dir/agent_events.db"},
      {"work missing", tmp / "absent", "absent/agent_events.db"},
      {"not a database", tmp / "corrupt", "corrupt/agent_events.db"},
      {"database is a directory", tmp / "isdir", "isdir/agent_events.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
    if (c.work) dom->Set("app.path.work", *c.work);
    // A new capture for each case, so a warning from an earlier one cannot satisfy the checks.
    KxaTest::CapturedLog log;
    CAgentEvent ev;
    ev.SetNumber(5102);
    EXPECT_FALSE(dom->AgentEventWrite(ev));
    EXPECT_TRUE(log.Has(wxLOG_Warning, "Agent event 5102 not recorded")) << c.label;
    EXPECT_TRUE(log.Has(wxLOG_Warning, c.warning));
  }
  EXPECT_EQ(KxaTest::ReadFile(tmp / "corrupt/agent_events.db"), std::string(4096, 'Z'));
}

// A full disk, made real with a file-size limit in a child process: the write
// fails with a warning, the process survives, and the rows already recorded
// stay intact.
TEST(core_AgentEvent, FullDiskLosesNothingAlreadyRecorded) {
  KxaTest::TempDir tmp;
  const std::string dbPath = tmp / "agent_events.db";
  {
    DomPtr dom = DomWithWork(tmp.path());
    CAgentEvent ev;
    ev.SetNumber(1);
    ev.SetText("kept");
    ASSERT_TRUE(dom->AgentEventWrite(ev));
  }
  struct stat st {};
  // The present size becomes the child's limit: existing pages can still be rewritten, but the
  // file cannot grow.
  ASSERT_EQ(stat(dbPath.c_str(), &st), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process; with it ignored, a write past the limit
    // fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
    setrlimit(RLIMIT_FSIZE, &lim);
    // The child builds its own domain, as an SQLite connection must not be carried across a fork.
    DomPtr dom = DomWithWork(tmp.path());
    KxaTest::CapturedLog log;
    CAgentEvent ev;
    ev.SetNumber(2);
    // At a page size of 4096 bytes, 200000 characters need about 49 pages, so this row cannot fit
    // without growing the file.
    ev.SetText(wxString(wxUniChar('x'), 200000));
    const bool written = dom->AgentEventWrite(ev);
    const bool warned = log.Has(wxLOG_Warning, "Agent event 2 not recorded");
    // _exit runs no destructors or exit handlers, so the child's copies of tmp and of the test
    // framework's state do nothing on the way out. Only the exit status carries the result to the
    // parent.
    _exit(written ? 1 : warned ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so death by a signal has to be ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "child died with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: write claimed success, 2: no warning";

  // The size limit was set in the child alone, and the child has ended, so the parent reads the
  // file as it was left.
  const std::vector<Row> rows = ReadRows(dbPath);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "kept");
}

}  // namespace
