// Helpers for the tests of the domain, events, logging and process services:
// a temporary directory, whole-file reads and writes, and a wxLog target that
// keeps what is logged.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <wx/log.h>

#include "testing/temp_dir.h"

namespace KxaTest {

using KxaTesting::ReadFile;
using KxaTesting::TempDir;
using KxaTesting::WriteFile;

std::vector<std::string> SplitLines(const std::string& text);
mode_t ModeOf(const std::string& path);  // permission bits; 0 when missing

bool IsDigits(const std::string& s);     // non-empty, 0-9 only
bool IsTimestamp(const std::string& s);  // "YYYY-MM-DD HH:MM:SS"
// The value of the line "<key><value>" in text, or "" when there is none.
std::string FieldOf(const std::string& text, const std::string& key);

// One line of the disk log: "<timestamp> <pid> <level> <text>".
struct LogLine {
  pid_t pid = 0;
  std::string level, text;
};
bool ParseLogLine(const std::string& line, LogLine& out);
// Every line of the file; a malformed one fails the calling test.
std::vector<LogLine> ReadLog(const std::string& path);

// Collects every record; installed as the active target for its lifetime.
class CapturedLog : public wxLog {
 public:
  CapturedLog();
  ~CapturedLog() override;
  std::vector<std::pair<wxLogLevel, std::string>> Records() const;
  bool Has(wxLogLevel level, const std::string& part) const;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<wxLogLevel, std::string>> m_records;
  wxLog* m_previous;
};

// Installs a log target for the scope and restores the previous one.
class ActiveLog {
 public:
  explicit ActiveLog(wxLog* log) : m_previous(wxLog::SetActiveTarget(log)) {}
  ~ActiveLog() { wxLog::SetActiveTarget(m_previous); }
  ActiveLog(const ActiveLog&) = delete;
  ActiveLog& operator=(const ActiveLog&) = delete;

 private:
  wxLog* m_previous;
};

// Sends what the process writes to standard error into a file for the scope.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path);
  ~StderrToFile();
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int m_saved;
};

}  // namespace KxaTest
