/*
 * Translates integer domain variables into sqlite3_config calls, then starts SQLite. The order
 * matters because these options are refused once the library is initialised. Refusals go to
 * Report, which only logs, so the result returned is that of sqlite3_initialize alone.
 */
#include "kxa/core/sqlite_database.h"

#include <sqlite3.h>

#include <climits>

#include <wx/log.h>

#include "kxa/core/dom.h"

namespace KxaCore {

namespace {

void Report(int rc, const char* name) {
  if (rc != SQLITE_OK) wxLogWarning("SQLite refused %s: %s", name, sqlite3_errstr(rc));
}

}  // namespace

int CSqliteDatabase::InitializeSQLite(const CDom& dom) {
  int64_t v = 0;
  if (dom.Get("sqlite.config.multithread", v) && v != 0)
    Report(sqlite3_config(SQLITE_CONFIG_MULTITHREAD), "sqlite.config.multithread");
  // Applied after multithread, so serialized wins when both are set.
  if (dom.Get("sqlite.config.serialized", v) && v != 0)
    Report(sqlite3_config(SQLITE_CONFIG_SERIALIZED), "sqlite.config.serialized");

  struct IntOption {
    const char* name;
    int op;
  };
  static const IntOption kIntOptions[] = {
      {"sqlite.config.memstatus", SQLITE_CONFIG_MEMSTATUS},
      {"sqlite.config.uri", SQLITE_CONFIG_URI},
      {"sqlite.config.covering_index_scan", SQLITE_CONFIG_COVERING_INDEX_SCAN},
      {"sqlite.config.stmtjrnl_spill", SQLITE_CONFIG_STMTJRNL_SPILL},
  };
  for (const IntOption& o : kIntOptions) {
    if (!dom.Get(o.name, v)) continue;
    // sqlite3_config reads an int for these options; unchecked, 4294967297 would be cut to 1 by
    // the cast.
    if (v < INT_MIN || v > INT_MAX) {
      wxLogWarning("SQLite option %s out of range: %lld", o.name, static_cast<long long>(v));
      continue;
    }
    Report(sqlite3_config(o.op, static_cast<int>(v)), o.name);
  }

  if (dom.Get("sqlite.config.mmap_size", v)) {
    // The call is variadic, so both arguments must have exactly the type sqlite3_int64.
    const sqlite3_int64 size = v;
    Report(sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, size, size), "sqlite.config.mmap_size");
  }
  // The pair is passed on only when both values are present and within 0..INT_MAX.
  int64_t lookSize = 0, lookCount = 0;
  if (dom.Get("sqlite.config.lookaside_size", lookSize) &&
      dom.Get("sqlite.config.lookaside_count", lookCount) && lookSize >= 0 && lookSize <= INT_MAX &&
      lookCount >= 0 && lookCount <= INT_MAX)
    Report(sqlite3_config(SQLITE_CONFIG_LOOKASIDE, static_cast<int>(lookSize),
                          static_cast<int>(lookCount)),
           "sqlite.config.lookaside");

  return sqlite3_initialize();
}

void CSqliteDatabase::ShutdownSQLite() { sqlite3_shutdown(); }

}  // namespace KxaCore
