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
// interleave within a line. The file is created with mode 0600. It is opened
// only below a work folder that is no symbolic link, is owned by root or the
// process's effective user and is not writable by group or others (judged on
// the folder's descriptor), never through a symbolic link at its place, and
// without waiting on a FIFO there; until then lines are kept as below.
//
// Rotation: at most once a second, before a line is written, the open file
// is compared (fstat) with what the path names in the work folder (fstatat,
// not following a link). When the path names another file (logrotate renamed
// the log and created a new one) that file is opened by the rules above and
// the lines go there; with nothing at the path at two comparisons in a row
// the file is created again. A link or anything that cannot be opened at the
// path leaves the lines going to the file already open (said once on
// standard error). Each line goes whole to the old file or the new one.
//
// Control characters in the message text (a line end, say) are written as
// "\xHH" (see escape_controls.h), so one message is always one line.
//
// Until a domain with app.path.work and app.name is attached (SetDom) and the
// file can be opened, lines are kept in memory (up to 10000; beyond that they
// go to standard error) and written, in order, as soon as it is. Lines still
// kept at destruction, or when the process ends through exit() with the
// target alive (wxWidgets never deletes its log target then), are written to
// the file if it can be opened by then, else to standard error, so nothing is
// lost.
// A write that fails (a full disk) drops that line, never blocks, and never
// leaves part of it: what a filling file system took of the line is cut off
// again, so the file holds whole lines only, and lines logged once there is
// room again are written whole. The first failure after a good write is
// reported on standard error, the process carries on.
//
// All members may be called from any thread.
//
// Wiring: the application's traits create the target (CreateLogTarget); the
// application attaches its root domain at the start of OnInit:
//   if (KxaCore::CLog2Disk* log = KxaCore::CLog2Disk::Active()) log->SetDom(dom);
// (not in the application object's constructor: wxWidgets has not asked the
// traits for the target yet there, and Active() would find another one).
//
// Threads: wxWidgets writes a message logged on the main thread at once, but
// keeps one logged on any other thread in a buffer until the main thread
// flushes it (wxLog::FlushActive, which the main event loop does whenever
// such a message wakes it), unless that thread has a log target of its own.
// A CRunnable thread has one (the disk log), so its lines are on disk at
// once; any other thread gets the same with a CThreadDiskLog for its run.
// Without one, its lines wait for the main loop and are lost if the process
// ends first. Trace lines (LogTrace) never wait: they are written at once
// from any thread.
#pragma once

#include <memory>
#include <string>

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
  // The same with the level word and the text already in UTF-8.
  void WriteLineUtf8(const char* levelWord, const std::string& text);

  // The active CLog2Disk of the calling thread (wxLog::GetActiveTarget()), or
  // null when the active target is something else.
  static CLog2Disk* Active();

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// For the object's lifetime, messages logged on the calling thread go
// straight to target (wxLog::SetThreadActiveTarget) instead of through
// wxWidgets' buffer for threads other than the main one; the thread's former
// target is restored at destruction. The default target is the disk log
// active when the object is made (CLog2Disk::Active(), the process-wide one on
// a thread without its own); with no disk log the object does nothing.
// Create and destroy it on the thread it is for; the target must outlive it.
class CThreadDiskLog {
 public:
  CThreadDiskLog() : CThreadDiskLog(CLog2Disk::Active()) {}
  explicit CThreadDiskLog(wxLog* target)
      : m_set(target != nullptr),
        m_previous(m_set ? wxLog::SetThreadActiveTarget(target) : nullptr) {}
  ~CThreadDiskLog() {
    if (m_set) wxLog::SetThreadActiveTarget(m_previous);
  }
  CThreadDiskLog(const CThreadDiskLog&) = delete;
  CThreadDiskLog& operator=(const CThreadDiskLog&) = delete;

 private:
  bool m_set;
  wxLog* m_previous;
};

}  // namespace KxaCore
