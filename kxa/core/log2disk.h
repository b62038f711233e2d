// The agent's disk log: a wxWidgets log target.
//
// Appends to <app.path.work>/<app.name>.log one line per message:
//   "%Y-%m-%d %H:%M:%S <pid> <level word> <message text>\n"
// (local time of the message; the pid of the process writing the line, taken
// at write time, so a forked child logs with its own). Level words: Fatal,
// Error, Warning, Message, Status, Info (verbose), Debug, Trace, Progress,
// User (any higher level).
//
// Each line reaches the file in a single write(2) on an O_APPEND descriptor,
// so processes sharing the file (a supervisor and its workers) never
// interleave within a line. The file is created with mode 0600; a symbolic
// link at its place is followed.
//
// Until a domain with app.path.work and app.name is attached (SetDom) and the
// file can be opened, lines are kept in memory (up to 10000; beyond that they
// go to standard error) and written, in order, as soon as it is; lines still
// pending at destruction are written to standard error, so nothing is lost.
// A write that fails (a full disk) drops that line; the first failure after a
// good write is reported on standard error, the process carries on.
//
// All members may be called from any thread.
#pragma once

#include <memory>

#include <wx/log.h>
#include <wx/string.h>

namespace KxaCore {

class CDom;

class CLog2Disk : public wxLog {
 public:
  CLog2Disk();
  ~CLog2Disk() override;
  CLog2Disk(const CLog2Disk&) = delete;
  CLog2Disk& operator=(const CLog2Disk&) = delete;

  // The domain to read app.path.work, app.name, app.trace and app.trace+ from
  // (not owned; may be null to detach). The file name is taken from it once
  // both variables are set; attaching another domain starts over.
  void SetDom(CDom* dom);
  CDom* GetDom() const;

  // Full path of the log file, empty while unknown.
  wxString GetPath() const;

  // Writes one line with the current time and the given level word (used for
  // trace lines as well).
  void WriteLine(const wxString& levelWord, const wxString& text);

  // The active CLog2Disk of the calling thread (wxLog::GetActiveTarget()), or
  // null when the active target is something else.
  static CLog2Disk* Active();

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace KxaCore
