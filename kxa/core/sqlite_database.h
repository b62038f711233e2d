// Process-wide set-up of the SQLite layer.
//
// InitializeSQLite applies these integer domain variables, when set, with
// sqlite3_config before sqlite3_initialize (other sqlite.config.* names are
// ignored):
//   sqlite.config.multithread          non-zero: SQLITE_CONFIG_MULTITHREAD
//   sqlite.config.serialized           non-zero: SQLITE_CONFIG_SERIALIZED
//   sqlite.config.memstatus            SQLITE_CONFIG_MEMSTATUS (0/1)
//   sqlite.config.uri                  SQLITE_CONFIG_URI (0/1)
//   sqlite.config.covering_index_scan  SQLITE_CONFIG_COVERING_INDEX_SCAN (0/1)
//   sqlite.config.stmtjrnl_spill       SQLITE_CONFIG_STMTJRNL_SPILL (bytes)
//   sqlite.config.mmap_size            SQLITE_CONFIG_MMAP_SIZE (bytes, default and limit)
//   sqlite.config.lookaside_size, sqlite.config.lookaside_count
//                                      SQLITE_CONFIG_LOOKASIDE (both needed)
// Single-thread mode is not offered: the agent uses SQLite from several
// threads. An option SQLite refuses is logged as a warning and skipped.
#pragma once

namespace KxaCore {

class CDom;

class CSqliteDatabase {
 public:
  // Applies the options above, then calls sqlite3_initialize. Returns
  // sqlite3_initialize's result (SQLITE_OK is 0). Options only take effect
  // while SQLite is not initialised (first call, or after ShutdownSQLite).
  static int InitializeSQLite(const CDom& dom);
  // sqlite3_shutdown.
  static void ShutdownSQLite();
};

}  // namespace KxaCore
