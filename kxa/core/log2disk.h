// The agent's disk log: a wxWidgets log target.
//
// Appends to <app.path.work>/<app.name>.log one line per message:
//   "%Y-%m-%d %H:%M:%S <pid> <level word> <message text>\n"
// Each line reaches the file in a single append write, so processes sharing
// the file (a supervisor and its workers) never interleave within a line.
// Until a domain with app.path.work and app.name is attached, lines are kept
// in memory and written once the file is known; lines still pending at
// destruction are written to standard error so nothing is lost. A write that
// fails (a full disk) drops that line and is reported once on standard error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

namespace KxaCore {

class CDom;

class CLog2Disk : public wxLog {
 public:
  CLog2Disk();
  ~CLog2Disk() override;

  // The domain to read app.path.work, app.name, app.trace and app.trace+ from
  // (not owned; may be null to detach).
  void SetDom(CDom* dom);
  CDom* GetDom() const;

  // Full path of the log file, empty while unknown.
  wxString GetPath() const;

  // Writes one already formatted line (used for trace lines as well).
  void WriteLine(const wxString& levelWord, const wxString& text);

  // The active CLog2Disk of the process, or null when the active wxLog target
  // is something else.
  static CLog2Disk* Active();

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace KxaCore
