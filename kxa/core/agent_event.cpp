#include "kxa/core/agent_event.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include <wx/log.h>

#include "kxa/core/dom.h"
#include "kxa/core/escape_controls.h"
#include "kxa/core/own_folder.h"

namespace KxaCore {

int32_t CAgentEvent::ToSeverity(wxLogLevel level) {
  switch (level) {
    case wxLOG_FatalError:
      return 2;
    case wxLOG_Error:
      return 3;
    case wxLOG_Warning:
      return 4;
    case wxLOG_Message:
    case wxLOG_Status:
    case wxLOG_Info:
      return 6;
    default:
      return 7;  // debug, trace and anything more verbose
  }
}

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agent_events(id INTEGER PRIMARY KEY, number INTEGER, "
    "severity INTEGER, time_s INTEGER, time_ms INTEGER, text TEXT)";
constexpr const char* kInsert =
    "INSERT INTO agent_events(number, severity, time_s, time_ms, text) VALUES(?1, ?2, ?3, ?4, ?5)";
// Other processes of the agent may hold the file for a moment.
constexpr int kBusyTimeoutMs = 5000;

// Appends the event; on failure returns false with the reason in why.
bool Insert(const std::string& path, const CAgentEvent& event, std::string& why) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) {
    why = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return false;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (sqlite3_exec(db.get(), kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(db.get());
    return false;
  }
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), kInsert, -1, &rawStmt, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(db.get());
    return false;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(rawStmt);
  // Unbound parameters are NULL, which is what an absent field stores.
  if (event.HasNumber()) sqlite3_bind_int(stmt.get(), 1, event.Number());
  if (event.HasSeverity()) sqlite3_bind_int(stmt.get(), 2, event.Severity());
  if (event.HasTimeSeconds()) sqlite3_bind_int64(stmt.get(), 3, event.TimeSeconds());
  if (event.HasTimeMillis()) sqlite3_bind_int64(stmt.get(), 4, event.TimeMillis());
  std::string text;
  if (event.HasText()) {
    const wxScopedCharBuffer utf8 = event.Text().utf8_str();
    text = EscapeControls(std::string(utf8.data(), utf8.length()));
    sqlite3_bind_text(stmt.get(), 5, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    why = sqlite3_errmsg(db.get());
    return false;
  }
  return true;
}

}  // namespace

bool CDom::AgentEventWrite(const CAgentEvent& event) {
  const std::string work = Get("app.path.work");
  if (work.empty()) {
    wxLogWarning("Agent event %d not recorded: app.path.work is not set", event.Number());
    return false;
  }
  const std::string path = work + "/" + kAgentEventsDbName;
  std::string why;
  bool ok = false;
  // SQLite opens by name: it gets the folder's own path, free of links, from
  // the descriptor judged here, and refuses a link at the file's place.
  const COwnFolder folder = COwnFolder::Open(work);
  const std::string own = folder.trusted() ? FolderPathOf(folder.fd()) : std::string();
  if (!folder.trusted()) {
    why = folder.state() == COwnFolder::State::kUntrusted ? "the work folder " + folder.why()
                                                          : folder.why();
  } else if (own.empty()) {
    why = "the work folder's path cannot be told";
  } else {
    // One writer at a time per domain: SQLite may have been configured for
    // multi-thread use, where a connection is not shared but the file is.
    std::lock_guard<std::mutex> lock(m_eventMutex);
    ok = Insert(own + "/" + kAgentEventsDbName, event, why);
  }
  if (!ok)
    wxLogWarning("Agent event %d not recorded in %s: %s", event.Number(), wxString::FromUTF8(path),
                 wxString::FromUTF8(why));
  return ok;
}

}  // namespace KxaCore
