// The disk log on a file system that fills up: logging fails without stopping
// the caller, the lines already in the file stay as they were, the file never
// holds part of a line, and once there is room again new lines are whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxa/core/dom.h"
#include "kxa/core/log2disk.h"
#include "services_fixture.h"
#include "testing/small_fs.h"

using KxaCore::CDom;
using KxaCore::CLog2Disk;
using KxaCore::DomPtr;
using KxaTest::LogLine;

namespace {

DomPtr AgentDom(const std::string& work) {
  DomPtr dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", work);
  dom->Set("app.name", "kx_agent");
  return dom;
}

// "<tag> <n> " padded with dots to `width` characters, so that every line of a
// try has its own text and the lines cross page boundaries at varying points.
std::string Text(const char* tag, int n, size_t width) {
  std::string text = std::string(tag) + " " + std::to_string(n) + " ";
  if (text.size() < width) text.append(width - text.size(), '.');
  return text;
}

// Texts of the lines whose text starts with tag, in file order.
std::vector<std::string> TextsTagged(const std::vector<LogLine>& lines, const std::string& tag) {
  std::vector<std::string> out;
  for (const LogLine& line : lines)
    if (line.text.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(line.text);
  return out;
}

// One try per text width: lines before the fill, a burst while full (the last
// page of the file still takes a few, then one falls across its end), a burst
// once there is room again. The widths put the line that falls across the end
// at many different offsets.
TEST(core_FullDisk, DiskLogKeepsWholeLinesAcrossAFullDisk) {
  const size_t widths[] = {1, 17, 60, 99, 100, 101, 250, 511, 700, 1500, 4000, 4095, 4096, 9000};
  int tries = 0, survived = 0;
  for (const size_t width : widths) {
    SCOPED_TRACE("text width " + std::to_string(width));
    KxaTesting::SmallFileSystem fs(512 * 1024);
    if (!fs.available()) GTEST_SKIP() << fs.reason();
    ++tries;
    const std::string path = fs / "kx_agent.log";
    KxaTest::TempDir scratch;
    const int kBefore = 7, kWhileFull = 200, kAfter = 12;
    std::string before;
    {
      KxaTest::StderrToFile err(scratch / "stderr");
      DomPtr dom = AgentDom(fs.path());
      CLog2Disk log;
      KxaTest::ActiveLog active(&log);
      log.SetDom(dom.get());
      for (int i = 0; i < kBefore; ++i) wxLogWarning("%s", Text("before", i, width));
      before = KxaTest::ReadFile(path);

      ASSERT_TRUE(fs.Fill());
      for (int i = 0; i < kWhileFull; ++i) wxLogWarning("%s", Text("full", i, width));
      // Still full: the lines that fitted are whole, and only a leading run of
      // the burst made it.
      const std::string whileFull = KxaTest::ReadFile(path);
      EXPECT_EQ(whileFull.compare(0, before.size(), before), 0) << "earlier lines changed";
      ASSERT_FALSE(whileFull.empty());
      EXPECT_EQ(whileFull.back(), '\n') << "the file ends in part of a line";

      fs.Drain();
      for (int i = 0; i < kAfter; ++i) wxLogWarning("%s", Text("after", i, width));
    }
    const std::string all = KxaTest::ReadFile(path);
    const std::vector<LogLine> lines = KxaTest::ReadLog(path);  // fails on any malformed line
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    EXPECT_EQ(all.compare(0, before.size(), before), 0) << "earlier lines changed";

    std::vector<std::string> expectBefore, expectAfter;
    for (int i = 0; i < kBefore; ++i) expectBefore.push_back(Text("before", i, width));
    for (int i = 0; i < kAfter; ++i) expectAfter.push_back(Text("after", i, width));
    // (Compared whole, reported by count: the texts are long.)
    EXPECT_TRUE(TextsTagged(lines, "before") == expectBefore)
        << TextsTagged(lines, "before").size() << " lines";
    EXPECT_TRUE(TextsTagged(lines, "after") == expectAfter)
        << TextsTagged(lines, "after").size() << " lines";
    const std::vector<std::string> full = TextsTagged(lines, "full");
    EXPECT_LT(full.size(), static_cast<size_t>(kWhileFull)) << "the disk was never full";
    for (size_t i = 0; i < full.size(); ++i)
      EXPECT_TRUE(full[i] == Text("full", static_cast<int>(i), width))
          << "line " << i << " of the burst";
    EXPECT_EQ(lines.size(), expectBefore.size() + full.size() + expectAfter.size());

    const std::string err = KxaTest::ReadFile(scratch / "stderr");
    const std::string report = "cannot write log file " + path;
    EXPECT_NE(err.find(report), std::string::npos) << err;
    EXPECT_EQ(err.find(report), err.rfind(report)) << "reported more than once: " << err;
    if (!::testing::Test::HasFailure()) ++survived;
  }
  std::printf("disk log on a full disk: %d tries, %d survived\n", tries, survived);
  EXPECT_EQ(survived, tries);
}

// Lines kept in memory until the file can be opened, spilled onto a full disk:
// none is written in part, and what fits lands in order.
TEST(core_FullDisk, DiskLogSpillsKeptLinesWholeOntoAFullDisk) {
  KxaTesting::SmallFileSystem fs(64 * 1024);
  if (!fs.available()) GTEST_SKIP() << fs.reason();
  const std::string path = fs / "kx_agent.log";
  KxaTest::TempDir scratch;
  ASSERT_TRUE(KxaTest::WriteFile(path, "2026-01-01 00:00:00 1 Message earlier run\n"));
  ASSERT_TRUE(fs.Fill());
  {
    KxaTest::StderrToFile err(scratch / "stderr");
    CLog2Disk log;
    KxaTest::ActiveLog active(&log);
    for (int i = 0; i < 200; ++i) wxLogMessage("%s", Text("kept", i, 333));
    DomPtr dom = AgentDom(fs.path());
    log.SetDom(dom.get());  // opens the file and writes what was kept
  }
  const std::string all = KxaTest::ReadFile(path);
  const std::vector<LogLine> lines = KxaTest::ReadLog(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(all.back(), '\n');
  EXPECT_EQ(lines[0].text, "earlier run");
  const std::vector<std::string> kept = TextsTagged(lines, "kept");
  EXPECT_LT(kept.size(), 200u);
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_TRUE(kept[i] == Text("kept", static_cast<int>(i), 333)) << "kept line " << i;
}

// A log file its writer may write but not read (mode 0200, another user than
// root): the part of a line a filling disk took is still taken back, going by
// where the write left the file.
TEST(core_FullDisk, DiskLogThatMayOnlyBeWrittenKeepsWholeLines) {
  KxaTesting::SmallFileSystem fs(128 * 1024);
  if (!fs.available()) GTEST_SKIP() << fs.reason();
  const uid_t nobody = 65534;
  const std::string path = fs / "kx_agent.log";
  const std::string before = "2026-01-01 00:00:00 1 Message earlier run\n";
  ASSERT_TRUE(KxaTest::WriteFile(path, before));
  ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  ASSERT_TRUE(fs.Fill());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0 || dup2(devnull, STDERR_FILENO) < 0) _exit(90);
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(91);
    if (access(path.c_str(), R_OK) == 0 || access(path.c_str(), W_OK) != 0) _exit(92);
    DomPtr dom = AgentDom(fs.path());
    CLog2Disk log;
    log.SetDom(dom.get());
    for (int i = 0; i < 300; ++i) log.WriteLine("Warning", Text("full", i, 100));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "90-92: the child could not become a plain writer";
  const std::string all = KxaTest::ReadFile(path);
  const std::vector<LogLine> lines = KxaTest::ReadLog(path);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n') << "the file ends in part of a line";
  EXPECT_EQ(all.compare(0, before.size(), before), 0);
  const std::vector<std::string> full = TextsTagged(lines, "full");
  EXPECT_LT(full.size(), 300u) << "the disk was never full";
  for (size_t i = 0; i < full.size(); ++i)
    EXPECT_TRUE(full[i] == Text("full", static_cast<int>(i), 100)) << "line " << i;
}

// The other full disk: the log file is the device /dev/full is (made with
// mknod: the log is never opened through a link), where every write fails at
// once. A process that keeps lines, attaches the file, logs on and ends
// through exit() with the target alive (as the agent does) ends with its own
// status, having said once on standard error that it could not write.
TEST(core_FullDisk, DiskLogOnDevFullEndsTheProcessNormally) {
  KxaTest::TempDir tmp;
  struct stat full {};
  ASSERT_EQ(stat("/dev/full", &full), 0);
  if (mknod((tmp / "kx_agent.log").c_str(), S_IFCHR | 0600, full.st_rdev) != 0) {
    ASSERT_EQ(errno, EPERM) << strerror(errno);
    GTEST_SKIP() << "making a device file needs root";
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(90);
    DomPtr dom = AgentDom(tmp.path());  // the stack is not unwound by exit()
    auto* log = new CLog2Disk;          // owned by wxWidgets from here on
    delete wxLog::SetActiveTarget(log);
    for (int i = 0; i < 500; ++i) wxLogWarning("%s", Text("kept", i, 80));
    log->SetDom(dom.get());
    for (int i = 0; i < 2000; ++i) wxLogWarning("%s", Text("lost", i, 200));
    exit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  const std::string err = KxaTest::ReadFile(tmp / "stderr");
  const std::string report =
      "cannot write log file " + (tmp / "kx_agent.log") + ": No space left on device";
  EXPECT_NE(err.find(report), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find(report), err.rfind(report)) << "reported more than once";
  EXPECT_EQ(err.find("kept 0"), std::string::npos) << "a kept line went to standard error instead";
}

}  // namespace
