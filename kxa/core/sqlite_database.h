// Process-wide set-up of the SQLite layer.
#pragma once

namespace KxaCore {

class CDom;

class CSqliteDatabase {
 public:
  // Applies the integer sqlite.config.* domain variables it knows (each maps to
  // one sqlite3_config option; unknown names are ignored), then calls
  // sqlite3_initialize. Returns sqlite3_initialize's result (SQLITE_OK is 0).
  static int InitializeSQLite(const CDom& dom);
  // sqlite3_shutdown.
  static void ShutdownSQLite();
};

}  // namespace KxaCore
