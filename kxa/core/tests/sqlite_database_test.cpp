/*
 * Checks how settings kept in a domain under "sqlite.config." reach SQLite's process-wide
 * configuration, and what is logged when one cannot be applied. A test fills a domain, hands it to
 * InitializeSQLite, then looks at the captured warnings or at how plain sqlite3_open behaves.
 * SQLite takes these options only while it is shut down, so the fixture shuts it down before and
 * after a test.
 */
#include "kxa/core/sqlite_database.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "kxa/core/dom.h"
#include "services_fixture.h"
#include "testing/temp_dir.h"

using KxaCore::CDom;
using KxaCore::CSqliteDatabase;
using KxaCore::DomPtr;
using KxaTesting::Exists;

namespace {

// sqlite3_config is process-wide; each test leaves SQLite shut down.
class core_SqliteSetup : public ::testing::Test {
 protected:
  void SetUp() override { CSqliteDatabase::ShutdownSQLite(); }
  void TearDown() override { CSqliteDatabase::ShutdownSQLite(); }
};

TEST_F(core_SqliteSetup, AppliesKnownOptionsFromTheDomain) {
  KxaTest::TempDir tmp;
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("sqlite.config.uri", int64_t{1});
  dom->Set("sqlite.config.serialized", int64_t{1});
  dom->Set("sqlite.config.unknown_option", int64_t{5});  // ignored
  KxaTest::CapturedLog log;
  ASSERT_EQ(CSqliteDatabase::InitializeSQLite(*dom), SQLITE_OK);
  EXPECT_TRUE(log.Records().empty());

  // With URI file names on, plain sqlite3_open understands "file:" names.
  const std::string uri = "file:" + (tmp / "uri.db") + "?mode=rwc";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(uri.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // A file of exactly this name shows that the prefix and the query were parsed; as a plain name
  // the string would lead to another path.
  EXPECT_TRUE(Exists(tmp / "uri.db"));
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST_F(core_SqliteSetup, RefusedOrOutOfRangeOptionsAreWarnings) {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  // 2^40 does not fit the int that SQLite takes for this option. The option is dropped with a
  // warning and initialisation still succeeds.
  dom->Set("sqlite.config.stmtjrnl_spill", int64_t{1} << 40);
  KxaTest::CapturedLog log;
  ASSERT_EQ(CSqliteDatabase::InitializeSQLite(*dom), SQLITE_OK);
  EXPECT_TRUE(log.Has(wxLOG_Warning, "sqlite.config.stmtjrnl_spill out of range"));

  // Once SQLite runs, options can no longer change; that is reported, and
  // initialising again still succeeds.
  dom->Set("sqlite.config.memstatus", int64_t{0});
  EXPECT_EQ(CSqliteDatabase::InitializeSQLite(*dom), SQLITE_OK);
  EXPECT_TRUE(log.Has(wxLOG_Warning, "SQLite refused sqlite.config.memstatus"));
}

TEST_F(core_SqliteSetup, TextValuesThatAreNumbersCount) {
  KxaTest::TempDir tmp;
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  // Stored as text, not as int64_t. The file turns up under its plain name only if "1" was read as
  // a number.
  dom->Set("sqlite.config.uri", "1");
  ASSERT_EQ(CSqliteDatabase::InitializeSQLite(*dom), SQLITE_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(("file:" + (tmp / "t.db")).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(Exists(tmp / "t.db"));
}

}  // namespace
