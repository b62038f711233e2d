/*
 * Helpers shared by the tests: they split and parse log files, read file modes, capture wxWidgets
 * log records in memory and send stderr to a file. ReadLog builds on SplitLines and ParseLogLine
 * and fails the running test on a malformed line. The capturing classes take over a process-wide
 * setting in their constructor and give it back in their destructor, so nested ones must end in
 * reverse order. An environment registered at start-up initialises wxWidgets before the tests run.
 */
#include "services_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <wx/init.h>

namespace KxaTest {

// A final line end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Reports on a link itself, not its target. The mask keeps the set-id and sticky bits; 0 also
// stands for a path that cannot be examined.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool IsTimestamp(const std::string& s) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (s.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A 'd' in the shape stands for one digit, other characters must match exactly. The cast is
    // needed because isdigit is undefined for negative char values.
    if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i])
      return false;
  }
  return true;
}

// The key counts only at the start of a line and includes its separator. In "a=1\nb=2\n" the key
// "b=" is found at 3 with its line end, the value starts at 6 and ends at 7, giving "2". A missing
// key and an empty value both give an empty string.
std::string FieldOf(const std::string& text, const std::string& key) {
  size_t at = 0;
  if (text.compare(0, key.size(), key) != 0) {
    at = text.find("\n" + key);
    if (at == std::string::npos) return std::string();
    ++at;
  }
  at += key.size();
  const size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A line is a timestamp of 19 characters, a pid, a level and the text, parted by single spaces.
// With pid 77 and level Warning, the pid starts at 20, the level at 23 and the text at 31. The
// text may be empty or contain spaces.
bool ParseLogLine(const std::string& line, LogLine& out) {
  if (line.size() < 20 || !IsTimestamp(line.substr(0, 19)) || line[19] != ' ') return false;
  const size_t pidEnd = line.find(' ', 20);
  if (pidEnd == std::string::npos || !IsDigits(line.substr(20, pidEnd - 20))) return false;
  const size_t levelEnd = line.find(' ', pidEnd + 1);
  if (levelEnd == std::string::npos || levelEnd == pidEnd + 1) return false;
  out.pid = static_cast<pid_t>(std::stol(line.substr(20, pidEnd - 20)));
  out.level = line.substr(pidEnd + 1, levelEnd - pidEnd - 1);
  out.text = line.substr(levelEnd + 1);
  return true;
}

std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  for (const std::string& l : SplitLines(ReadFile(path))) {
    LogLine parsed;
    EXPECT_TRUE(ParseLogLine(l, parsed)) << "malformed log line: " << l.substr(0, 200);
    // Added even if malformed, so the number of records still equals the number of lines.
    lines.push_back(parsed);
  }
  return lines;
}

CapturedLog::CapturedLog() : m_previous(wxLog::SetActiveTarget(this)) {}
CapturedLog::~CapturedLog() { wxLog::SetActiveTarget(m_previous); }

// Returns a copy made under the lock, so callers can go through it while other threads keep
// logging.
std::vector<std::pair<wxLogLevel, std::string>> CapturedLog::Records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

bool CapturedLog::Has(wxLogLevel level, const std::string& part) const {
  for (const auto& r : Records())
    if (r.first == level && r.second.find(part) != std::string::npos) return true;
  return false;
}

void CapturedLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.emplace_back(level, std::string(msg.utf8_str()));
}

// Works on the descriptor, so output from C code and from child processes is caught as well. The
// copy made by dup2 does not carry O_CLOEXEC, so children inherit it.
StderrToFile::StderrToFile(const std::string& path) : m_saved(dup(STDERR_FILENO)) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrToFile::~StderrToFile() {
  dup2(m_saved, STDERR_FILENO);
  close(m_saved);
}

namespace {

// A wxWidgets assertion is a misuse of the library: fail the test.
void FailOnWxAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg) {
  // Records a failure without leaving the function, so the code that caused the assertion goes on.
  ADD_FAILURE() << "wxWidgets assertion " << cond.utf8_str() << " in " << func.utf8_str() << " ("
                << file.utf8_str() << ":" << line << "): " << msg.utf8_str();
}

// wxWidgets' threads and logging need the library initialised once per process.
class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set first, so that assertions during the initialisation are reported too.
    wxSetAssertHandler(FailOnWxAssert);
    ASSERT_TRUE(wxInitialize());
    // Without a target set by a test, wxWidgets must not create its own.
    wxLog::DontCreateOnDemand();
    // The highest level and verbose mode let every kind of message reach the target a test has
    // installed.
    wxLog::SetLogLevel(wxLOG_Max);
    wxLog::SetVerbose(true);
  }
  void TearDown() override { wxUninitialize(); }
};

::testing::Environment* const g_wxEnvironment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace

}  // namespace KxaTest
