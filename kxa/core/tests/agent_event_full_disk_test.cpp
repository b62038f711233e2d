// agent_events.db on a file system that fills up: recording an event fails
// with a warning and a false result, the caller goes on, every event recorded
// before is still there in a sound database, and once there is room again new
// events are recorded.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxa/core/agent_event.h"
#include "kxa/core/dom.h"
#include "services_fixture.h"
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

using KxaCore::CAgentEvent;
using KxaCore::CDom;
using KxaCore::DomPtr;
using KxaTesting::Exists;

namespace {

DomPtr DomWithWork(const std::string& work) {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", work);
  return dom;
}

CAgentEvent Event(int number, const std::string& text) {
  CAgentEvent ev;
  ev.SetNumber(number);
  ev.SetSeverity(CAgentEvent::ToSeverity(wxLOG_Warning));
  ev.SetTimeMillis(1700000000000 + number);
  ev.SetTimeSeconds(1700000000);
  ev.SetText(wxString::FromUTF8(text));
  return ev;
}

// A connection of the test's own, read only unless asked.
class Db {
 public:
  explicit Db(const std::string& path, bool write = false) {
    const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    m_rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
  }
  ~Db() { sqlite3_close(m_db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  bool ok() const { return m_rc == SQLITE_OK; }
  sqlite3* get() const { return m_db; }
  int Exec(const std::string& sql) {
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // The first column of every row of a query, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(m_db);
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* m_db = nullptr;
  int m_rc;
};

// The integrity check's verdict and the stored texts, in the order written.
struct Contents {
  std::vector<std::string> integrity, texts;
};
Contents Read(const std::string& path) {
  Db db(path);
  EXPECT_TRUE(db.ok()) << path;
  return {db.Column("PRAGMA integrity_check"),
          db.Column("SELECT text FROM agent_events ORDER BY id")};
}

// Events of several sizes (a row in a page, one spilling onto overflow pages)
// tried on the full disk; each try must fail with the warning, the process go
// on and the earlier events stay.
TEST(core_FullDisk, AgentEventsFailWithAWarningAndKeepWhatWasRecorded) {
  KxaTesting::SmallFileSystem fs(256 * 1024);
  if (!fs.available()) GTEST_SKIP() << fs.reason();
  const std::string db = fs / KxaCore::kAgentEventsDbName;
  DomPtr dom = DomWithWork(fs.path());
  std::vector<std::string> recorded;
  for (int i = 0; i < 5; ++i) {
    recorded.push_back("before " + std::to_string(i) +
                       std::string(static_cast<size_t>(i) * 900, 'b'));
    ASSERT_TRUE(dom->AgentEventWrite(Event(5101, recorded.back())));
  }

  ASSERT_TRUE(fs.Fill());
  const size_t sizes[] = {0, 10, 300, 3000, 5000, 40000, 200000};
  int tries = 0, survived = 0;
  for (const size_t size : sizes) {
    SCOPED_TRACE("text of " + std::to_string(size) + " bytes");
    ++tries;
    KxaTest::CapturedLog log;
    const int number = 5102 + tries;
    EXPECT_FALSE(dom->AgentEventWrite(Event(number, std::string(size, 'f'))));
    EXPECT_TRUE(log.Has(wxLOG_Warning,
                        "Agent event " + std::to_string(number) + " not recorded in " + db + ": "))
        << "no warning";
    EXPECT_TRUE(log.Has(wxLOG_Warning, "full")) << "the warning does not name the cause";
    const Contents now = Read(db);
    EXPECT_EQ(now.integrity, std::vector<std::string>{"ok"});
    EXPECT_EQ(now.texts, recorded);
    EXPECT_FALSE(Exists(db + "-journal")) << "a rollback journal was left behind";
    if (!::testing::Test::HasFailure()) ++survived;
  }
  std::printf("agent events on a full disk: %d tries, %d survived\n", tries, survived);

  fs.Drain();
  recorded.push_back("after the disk had room again");
  EXPECT_TRUE(dom->AgentEventWrite(Event(5105, recorded.back())));
  const Contents after = Read(db);
  EXPECT_EQ(after.integrity, std::vector<std::string>{"ok"});
  EXPECT_EQ(after.texts, recorded);
}

// The first event of an agent whose working directory sits on a full disk:
// the database cannot be made; once there is room it is, with that event only.
TEST(core_FullDisk, AgentEventsDatabaseCreatedOnceThereIsRoom) {
  KxaTesting::SmallFileSystem fs(64 * 1024);
  if (!fs.available()) GTEST_SKIP() << fs.reason();
  const std::string db = fs / KxaCore::kAgentEventsDbName;
  DomPtr dom = DomWithWork(fs.path());
  ASSERT_TRUE(fs.Fill());
  {
    KxaTest::CapturedLog log;
    EXPECT_FALSE(dom->AgentEventWrite(Event(5101, "lost")));
    EXPECT_TRUE(log.Has(wxLOG_Warning, "Agent event 5101 not recorded in " + db));
  }
  fs.Drain();
  EXPECT_TRUE(dom->AgentEventWrite(Event(5102, "first with room")));
  const Contents after = Read(db);
  EXPECT_EQ(after.integrity, std::vector<std::string>{"ok"});
  EXPECT_EQ(after.texts, std::vector<std::string>{"first with room"});
}

// The event layer has no transactions of its own (each event is one statement
// on a connection of its own). Another writer of the file, though, may have a
// transaction open when the disk fills: its commit fails and is rolled back,
// and the events recorded before and after are all that the file holds.
TEST(core_FullDisk, AgentEventsSurviveAnotherWritersTransactionOnAFillingDisk) {
  KxaTesting::SmallFileSystem fs(1024 * 1024);
  if (!fs.available()) GTEST_SKIP() << fs.reason();
  const std::string db = fs / KxaCore::kAgentEventsDbName;
  DomPtr dom = DomWithWork(fs.path());
  ASSERT_TRUE(dom->AgentEventWrite(Event(5101, "recorded first")));
  {
    Db other(db, true);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(other.Exec("INSERT INTO agent_events(number, text) VALUES(1, '" +
                           std::string(2000, static_cast<char>('a' + i % 26)) + "')"),
                SQLITE_OK);
    ASSERT_TRUE(fs.Fill());  // the disk fills while the transaction is open
    const int rc = other.Exec("COMMIT");
    EXPECT_EQ(rc & 0xff, SQLITE_FULL) << sqlite3_errstr(rc);
    if (!sqlite3_get_autocommit(other.get())) {
      EXPECT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
    }
  }
  // The rollback gave the pages the transaction had added back: fill them too.
  ASSERT_TRUE(fs.Fill());
  {
    KxaTest::CapturedLog log;
    EXPECT_FALSE(dom->AgentEventWrite(Event(5102, "lost while full")));
    EXPECT_TRUE(log.Has(wxLOG_Warning, "Agent event 5102 not recorded in " + db));
  }
  Contents now = Read(db);
  EXPECT_EQ(now.integrity, std::vector<std::string>{"ok"});
  EXPECT_EQ(now.texts, std::vector<std::string>{"recorded first"});

  fs.Drain();
  EXPECT_TRUE(dom->AgentEventWrite(Event(5105, "recorded with room")));
  now = Read(db);
  EXPECT_EQ(now.integrity, std::vector<std::string>{"ok"});
  EXPECT_EQ(now.texts, (std::vector<std::string>{"recorded first", "recorded with room"}));
  EXPECT_FALSE(Exists(db + "-journal"));
}

}  // namespace
