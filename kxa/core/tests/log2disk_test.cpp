#include "kxa/core/log2disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "kxa/core/dom.h"
#include "services_fixture.h"

using KxaCore::CDom;
using KxaCore::CLog2Disk;
using KxaCore::DomPtr;

namespace {

// Gives the tests access to the record entry point, for levels (like fatal)
// that wxWidgets would not let through without ending the process.
class TestLog : public CLog2Disk {
 public:
  using CLog2Disk::DoLogRecord;
};

using KxaTest::LogLine;
using KxaTest::ReadLog;

DomPtr AgentDom(const std::string& work, const char* name = "kx_agent") {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", work);
  dom->Set("app.name", name);
  return dom;
}

TEST(core_Log2Disk, KeepsEarlyLinesAndWritesThemOnceTheFileIsKnown) {
  KxaTest::TempDir tmp;
  CLog2Disk log;
  KxaTest::ActiveLog active(&log);
  wxLogWarning("early %d", 1);
  wxLogMessage("early %s", "two");
  EXPECT_TRUE(log.GetPath().empty());

  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.name", "kx_agent");
  log.SetDom(dom.get());
  wxLogError("still early");  // app.path.work not known yet
  EXPECT_TRUE(log.GetPath().empty());
  dom->Set("app.path.work", tmp.path());
  wxLogVerbose("first with a file");
  EXPECT_EQ(log.GetPath(), wxString::FromUTF8(tmp / "kx_agent.log"));
  wxLogWarning("later");

  const std::vector<LogLine> lines = ReadLog(tmp / "kx_agent.log");
  ASSERT_EQ(lines.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {{"Warning", "early 1"},
                                                          {"Message", "early two"},
                                                          {"Error", "still early"},
                                                          {"Info", "first with a file"},
                                                          {"Warning", "later"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].pid, getpid());
    EXPECT_EQ(lines[i].level, expected[i].first);
    EXPECT_EQ(lines[i].text, expected[i].second);
  }
  EXPECT_EQ(KxaTest::ModeOf(tmp / "kx_agent.log"), 0600u);
}

TEST(core_Log2Disk, LevelWordsAndMessageTextExactlyAsFormatted) {
  KxaTest::TempDir tmp;
  DomPtr dom = AgentDom(tmp.path(), "probe");
  TestLog log;
  log.SetDom(dom.get());
  const std::pair<wxLogLevel, const char*> levels[] = {
      {wxLOG_FatalError, "Fatal"}, {wxLOG_Error, "Error"},   {wxLOG_Warning, "Warning"},
      {wxLOG_Message, "Message"},  {wxLOG_Status, "Status"}, {wxLOG_Info, "Info"},
      {wxLOG_Debug, "Debug"},      {wxLOG_Trace, "Trace"},   {wxLOG_Progress, "Progress"},
      {wxLOG_User, "User"},        {wxLOG_Max, "User"}};
  wxLogRecordInfo info;
  for (const auto& l : levels) log.DoLogRecord(l.first, "text of level", info);
  const wxString exact = wxString::FromUTF8("100% sure, \"quoted\" %s \xC3\xBC  two  blanks ");
  log.DoLogRecord(wxLOG_Message, exact, info);
  log.WriteLine("Custom", "written directly");

  const std::vector<LogLine> lines = ReadLog(tmp / "probe.log");
  ASSERT_EQ(lines.size(), std::size(levels) + 2);
  for (size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_EQ(lines[i].level, levels[i].second);
    EXPECT_EQ(lines[i].text, "text of level");
  }
  EXPECT_EQ(lines[std::size(levels)].text, std::string(exact.utf8_str()));
  EXPECT_EQ(lines.back().level, "Custom");
  EXPECT_EQ(lines.back().text, "written directly");
}

TEST(core_Log2Disk, AppendsToAnExistingLog) {
  KxaTest::TempDir tmp;
  KxaTest::WriteFile(tmp / "kx_agent.log", "2000-01-01 00:00:00 1 Message from before\n");
  DomPtr dom = AgentDom(tmp.path());
  {
    CLog2Disk log;
    log.SetDom(dom.get());
    log.WriteLine("Message", "appended");
  }
  const std::vector<LogLine> lines = ReadLog(tmp / "kx_agent.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "from before");
  EXPECT_EQ(lines[1].text, "appended");
}

TEST(core_Log2Disk, LinesKeptWhileTheDirectoryIsMissingAreWrittenLater) {
  KxaTest::TempDir tmp;
  DomPtr dom = AgentDom(tmp / "work");
  {
    KxaTest::StderrToFile err(tmp / "stderr");
    CLog2Disk log;
    log.SetDom(dom.get());
    log.WriteLine("Message", "one");
    log.WriteLine("Message", "two");
    ASSERT_EQ(mkdir((tmp / "work").c_str(), 0700), 0);
    log.WriteLine("Message", "three");
  }
  const std::vector<LogLine> lines = ReadLog(tmp / "work/kx_agent.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[2].text, "three");
  // The problem was reported once, not per line.
  const std::string err = KxaTest::ReadFile(tmp / "stderr");
  EXPECT_NE(err.find("cannot open log file"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot open log file"), err.rfind("cannot open log file")) << err;
}

TEST(core_Log2Disk, PendingLinesGoToStandardErrorWhenTheFileNeverBecomesKnown) {
  KxaTest::TempDir tmp;
  {
    KxaTest::StderrToFile err(tmp / "stderr");
    CLog2Disk log;
    log.WriteLine("Warning", "never lost 1");
    log.WriteLine("Warning", "never lost 2");
  }
  const std::string err = KxaTest::ReadFile(tmp / "stderr");
  EXPECT_NE(err.find("never lost 1"), std::string::npos);
  EXPECT_LT(err.find("never lost 1"), err.find("never lost 2"));
}

// The agent ends through exit() with its log target alive (wxWidgets owns it
// and never deletes it then): lines still kept must not vanish with it.
TEST(core_Log2Disk, KeptLinesSurviveAnExitWithTheTargetAlive) {
  struct Case {
    const char* what;
    bool attachDom;        // with a work directory that appears only before exit
    const char* fileGets;  // where the kept line ends up
  };
  const Case cases[] = {
      {"file never known", false, "stderr"},
      {"file known, directory made before exit", true, "log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KxaTest::TempDir tmp;
    const std::string work = tmp / "work";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(90);
      DomPtr dom = AgentDom(work);  // the stack is not unwound by exit()
      auto* log = new CLog2Disk;    // owned by wxWidgets from here on
      delete wxLog::SetActiveTarget(log);
      if (c.attachDom) log->SetDom(dom.get());
      wxLogWarning("kept until exit");
      if (c.attachDom && mkdir(work.c_str(), 0700) != 0) _exit(91);
      exit(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    const std::string err = KxaTest::ReadFile(tmp / "stderr");
    const std::string logPath = work + "/kx_agent.log";
    const std::string logText =
        access(logPath.c_str(), F_OK) == 0 ? KxaTest::ReadFile(logPath) : "";
    const std::string& gets = std::string(c.fileGets) == "log" ? logText : err;
    const std::string& other = std::string(c.fileGets) == "log" ? err : logText;
    EXPECT_NE(gets.find(" Warning kept until exit\n"), std::string::npos)
        << "stderr: " << err << "log: " << logText;
    EXPECT_EQ(other.find("kept until exit"), std::string::npos) << other;
  }
}

TEST(core_Log2Disk, KeepsAtMostTenThousandLinesInMemoryAndSpillsTheRest) {
  KxaTest::TempDir tmp;
  DomPtr dom = AgentDom(tmp.path());
  {
    KxaTest::StderrToFile err(tmp / "stderr");
    CLog2Disk log;
    for (int i = 0; i < 10003; ++i) log.WriteLine("Message", wxString::Format("line %d", i));
    log.SetDom(dom.get());
  }
  const std::vector<LogLine> lines = ReadLog(tmp / "kx_agent.log");
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front().text, "line 0");
  EXPECT_EQ(lines.back().text, "line 9999");
  const std::string err = KxaTest::ReadFile(tmp / "stderr");
  EXPECT_NE(err.find("line 10002"), std::string::npos);
  EXPECT_EQ(err.find("line 9999"), std::string::npos);
}

// A supervisor and its workers share the file: the parent opens it, children
// inherit it and others open their own; every line stays whole and carries
// the pid of the process that wrote it.
TEST(core_Log2Disk, ProcessesAppendingAtOnceNeverInterleave) {
  KxaTest::TempDir tmp;
  DomPtr dom = AgentDom(tmp.path());
  CLog2Disk log;
  log.SetDom(dom.get());
  log.WriteLine("Message", "parent starts");

  constexpr int kChildren = 6, kLines = 300;
  const std::string payload(3000, 'x');
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Even children use the inherited target, odd ones a fresh one.
      std::unique_ptr<CLog2Disk> own;
      CLog2Disk* target = &log;
      if (c % 2) {
        own = std::make_unique<CLog2Disk>();
        own->SetDom(dom.get());
        target = own.get();
      }
      for (int i = 0; i < kLines; ++i)
        target->WriteLine("Message", wxString::Format("pid=%d n=%d %s end", getpid(), i, payload));
      own.reset();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kLines; ++i)
    log.WriteLine("Message", wxString::Format("pid=%d n=%d %s end", getpid(), i, payload));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<pid_t, int> next;
  const std::string tail = " " + payload + " end";
  for (const LogLine& line : ReadLog(tmp / "kx_agent.log")) {
    if (line.text == "parent starts") continue;
    // "pid=<pid> n=<n> xxx...x end"
    unsigned pid = 0, n = 0;
    ASSERT_EQ(sscanf(line.text.c_str(), "pid=%u n=%u ", &pid, &n), 2) << line.text.substr(0, 100);
    ASSERT_EQ(line.text, "pid=" + std::to_string(pid) + " n=" + std::to_string(n) + tail)
        << "line cut or mixed";
    EXPECT_EQ(static_cast<pid_t>(pid), line.pid) << "line written with another process's pid";
    EXPECT_EQ(static_cast<int>(n), next[line.pid]++) << "lines of one process out of order";
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kChildren + 1));
  for (const auto& p : next) EXPECT_EQ(p.second, kLines);
}

// A full disk: the log file is a link to /dev/full, where every write fails
// with ENOSPC. The process carries on and says so once on standard error.
TEST(core_Log2Disk, FullDiskIsReportedOnceAndSurvived) {
  // Every write fails, made real with a file-size limit of 0 in a child
  // process (the log never writes through a link, so /dev/full cannot stand
  // in; core_full_disk_tests fill a real file system).
  // Standard error goes to a pipe, which the limit does not cover.
  KxaTest::TempDir tmp;
  DomPtr dom = AgentDom(tmp.path());
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    dup2(errPipe[1], STDERR_FILENO);
    close(errPipe[0]);
    close(errPipe[1]);
    bool pathKnown = false;
    {
      CLog2Disk log;
      KxaTest::ActiveLog active(&log);
      log.SetDom(dom.get());
      for (int i = 0; i < 5; ++i) wxLogWarning("lost line %d", i);
      pathKnown = log.GetPath() == wxString::FromUTF8(tmp / "kx_agent.log");
    }
    _exit(pathKnown ? 0 : 1);
  }
  close(errPipe[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string report = "cannot write log file " + (tmp / "kx_agent.log");
  EXPECT_NE(err.find(report), std::string::npos) << err;
  EXPECT_EQ(err.find(report), err.rfind(report)) << "reported more than once: " << err;
  EXPECT_NE(err.find(strerror(EFBIG)), std::string::npos) << err;
  EXPECT_EQ(KxaTest::ReadFile(tmp / "kx_agent.log"), "");
}

// One message is one line: control characters in the text (line ends, a
// terminal's escape, NUL, DEL, the C1 range) are written as "\xHH" per byte;
// tab, backslashes and other UTF-8 text are kept.
TEST(core_Log2Disk, ControlCharactersCannotForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"entry\n2026-01-01 00:00:00 1 Error forged", "entry\\x0a2026-01-01 00:00:00 1 Error forged"},
      {"cr\rlf\r\n", "cr\\x0dlf\\x0d\\x0a"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"\x1b[31mred\x1b[0m \x07\x7f", "\\x1b[31mred\\x1b[0m \\x07\\x7f"},
      {"nel\xc2\x85"
       "csi\xc2\x9b end\xc2\xa0nbsp",
       "nel\\xc2\\x85csi\\xc2\\x9b end\xc2\xa0nbsp"},
      {"tab\tkept \\x0a as is \xc3\xa9\xe2\x82\xac", "tab\tkept \\x0a as is \xc3\xa9\xe2\x82\xac"},
  };
  KxaTest::TempDir tmp;
  DomPtr dom = AgentDom(tmp.path());
  {
    CLog2Disk log;
    KxaTest::ActiveLog active(&log);
    log.SetDom(dom.get());
    for (const auto& c : cases)
      log.WriteLine("Warning", wxString::FromUTF8(c.first.data(), c.first.size()));
    wxLogError("through %s", "wx\nLog");
  }
  const std::vector<std::string> lines =
      KxaTest::SplitLines(KxaTest::ReadFile(tmp / "kx_agent.log"));
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    LogLine parsed;
    ASSERT_TRUE(KxaTest::ParseLogLine(lines[i], parsed)) << lines[i];
    EXPECT_EQ(parsed.level, "Warning");
    EXPECT_EQ(parsed.text, cases[i].second);
  }
  EXPECT_NE(lines.back().find(" Error through wx\\x0aLog"), std::string::npos) << lines.back();
}

// The log is never written through a link at its place, nor in a folder that
// is a link or that others may write; its lines are kept (and reach standard
// error at the end) instead.
TEST(core_Log2Disk, NoLinkIsFollowedAndNoFolderOthersMayWriteIsUsed) {
  struct Case {
    const char* label;
    std::function<std::string(const std::string& tmp)> make;  // the work folder
  };
  const Case cases[] = {
      {"link at the log's place",
       [](const std::string& tmp) {
         mkdir((tmp + "/work").c_str(), 0700);
         symlink((tmp + "/victim").c_str(), (tmp + "/work/kx_agent.log").c_str());
         return tmp + "/work";
       }},
      {"link to a missing file",
       [](const std::string& tmp) {
         mkdir((tmp + "/work").c_str(), 0700);
         symlink((tmp + "/created").c_str(), (tmp + "/work/kx_agent.log").c_str());
         return tmp + "/work";
       }},
      {"the folder is a link",
       [](const std::string& tmp) {
         mkdir((tmp + "/real").c_str(), 0700);
         symlink((tmp + "/real").c_str(), (tmp + "/work").c_str());
         return tmp + "/work";
       }},
      {"the folder is writable by others",
       [](const std::string& tmp) {
         mkdir((tmp + "/work").c_str(), 0700);
         chmod((tmp + "/work").c_str(), 01777);
         return tmp + "/work";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KxaTest::TempDir tmp;
    ASSERT_TRUE(KxaTest::WriteFile(tmp / "victim", "root only\n"));
    const std::string work = c.make(tmp.path());
    DomPtr dom = AgentDom(work);
    {
      KxaTest::StderrToFile err(tmp / "stderr");
      CLog2Disk log;
      KxaTest::ActiveLog active(&log);
      log.SetDom(dom.get());
      wxLogWarning("kept line");
    }
    EXPECT_EQ(KxaTest::ReadFile(tmp / "victim"), "root only\n");
    EXPECT_EQ(KxaTest::ModeOf(tmp / "created"), 0u);
    EXPECT_EQ(KxaTest::ModeOf(tmp / "real/kx_agent.log"), 0u);
    struct stat st {};
    if (lstat((work + "/kx_agent.log").c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a log was made";
    }
    const std::string err = KxaTest::ReadFile(tmp / "stderr");
    EXPECT_NE(err.find("cannot open log file " + work + "/kx_agent.log"), std::string::npos) << err;
    EXPECT_NE(err.find(" Warning kept line\n"), std::string::npos) << err;
  }
}

// The texts of a log's lines, in order.
std::vector<std::string> Texts(const std::string& path) {
  std::vector<std::string> texts;
  for (const LogLine& line : ReadLog(path)) texts.push_back(line.text);
  return texts;
}

void SleepPastARenameCheck() { usleep(1100 * 1000); }

// The log renamed away while it is open (logrotate's create mode), and what
// is then found at its path: a new file takes the lines from the next look
// on; a symbolic link is never followed, the lines stay in the renamed file;
// nothing there is given one more look for logrotate to create the file,
// then the log creates it itself. Every line lands once, in one file.
TEST(core_Log2Disk, FollowsARenameButNeverALink) {
  enum class AtPath { kNewFile, kLink, kNothing };
  for (const AtPath at : {AtPath::kNewFile, AtPath::kLink, AtPath::kNothing}) {
    SCOPED_TRACE(static_cast<int>(at));
    KxaTest::TempDir tmp;
    const std::string path = tmp / "kx_agent.log", rotated = path + ".1", target = tmp / "target";
    DomPtr dom = AgentDom(tmp.path());
    CLog2Disk log;
    log.SetDom(dom.get());
    log.WriteLine("Info", "before");
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    if (at == AtPath::kNewFile) {
      ASSERT_TRUE(KxaTest::WriteFile(path, ""));
    }
    if (at == AtPath::kLink) {
      ASSERT_TRUE(KxaTest::WriteFile(target, ""));
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    SleepPastARenameCheck();
    log.WriteLine("Info", "after");
    SleepPastARenameCheck();
    log.WriteLine("Info", "later");

    const std::vector<std::string> old = Texts(rotated);
    switch (at) {
      case AtPath::kNewFile:
        EXPECT_EQ(old, (std::vector<std::string>{"before"}));
        EXPECT_EQ(Texts(path), (std::vector<std::string>{"after", "later"}));
        break;
      case AtPath::kLink: {
        EXPECT_EQ(old, (std::vector<std::string>{"before", "after", "later"}));
        EXPECT_EQ(KxaTest::ReadFile(target), "");
        struct stat st {};
        EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        break;
      }
      case AtPath::kNothing:
        EXPECT_EQ(old, (std::vector<std::string>{"before", "after"}));
        EXPECT_EQ(Texts(path), (std::vector<std::string>{"later"}));
        EXPECT_EQ(KxaTest::ModeOf(path), 0600u);
        break;
    }
  }
}

TEST(core_Log2Disk, ActiveFindsOnlyADiskLog) {
  {
    KxaTest::CapturedLog other;
    EXPECT_EQ(CLog2Disk::Active(), nullptr);
  }
  CLog2Disk log;
  KxaTest::ActiveLog active(&log);
  EXPECT_EQ(CLog2Disk::Active(), &log);
}

}  // namespace
