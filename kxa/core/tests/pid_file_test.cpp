/*
 * Checks how a process id is written to a file and read back. Reading gives 0 for whatever is not
 * a plain positive pid, so callers have one value for "no usable pid file". Writing has to replace
 * the path as a whole: the tests compare inode numbers, put a symbolic link in the way and list
 * the directory for leftovers. Each test works in its own temporary directory.
 */
#include "kxa/core/pid_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services_fixture.h"
#include "testing/temp_dir.h"

using KxaCore::ReadPidFile;
using KxaCore::WritePidFile;

namespace {

// A set makes the comparison independent of the order in which the directory is listed.
std::set<std::string> Entries(const std::string& dir) {
  const std::vector<std::string> names = KxaTesting::ListDir(dir);
  return {names.begin(), names.end()};
}

TEST(core_PidFile, ReadsOnlyAWellFormedPid) {
  KxaTest::TempDir tmp;
  EXPECT_EQ(ReadPidFile(tmp / "missing.pid"), 0);
  // Blanks and line ends around the number are accepted; a sign, a second number, letters or a NUL
  // byte are not. The largest accepted value is 2147483647, and one more must give 0 instead of
  // wrapping to a negative pid. Forty digits check that longer numbers do not overflow into
  // something valid.
  const std::pair<std::string, pid_t> cases[] = {
      {"1234\n", 1234},
      {"1234", 1234},
      {" 42 \r\n", 42},
      {"", 0},
      {"\n", 0},
      {"abc\n", 0},
      {"12ab\n", 0},
      {"-5\n", 0},
      {"+5\n", 0},
      {"0\n", 0},
      {"1 2\n", 0},
      {"1\n2\n", 0},
      {"2147483647\n", 2147483647},
      {"2147483648\n", 0},
      {std::string(40, '1') + "\n", 0},
      {std::string("12\0", 3), 0},
  };
  for (const auto& c : cases) {
    KxaTest::WriteFile(tmp / "x.pid", c.first);
    EXPECT_EQ(ReadPidFile(wxString::FromUTF8(tmp / "x.pid")), c.second)
        << "content '" << c.first << "'";
  }
  EXPECT_EQ(ReadPidFile(tmp.path()), 0) << "a directory";
}

TEST(core_PidFile, WritesThePidAtomicallyWithNothingLeftBehind) {
  KxaTest::TempDir tmp;
  const std::string path = tmp / "kx_agent.pid";
  // An older file has to exist, so that its inode can be compared with that of the new one.
  KxaTest::WriteFile(path, "999\n");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ASSERT_TRUE(WritePidFile(path));
  EXPECT_EQ(KxaTest::ReadFile(path), std::to_string(getpid()) + "\n");
  EXPECT_EQ(ReadPidFile(path), getpid());
  EXPECT_EQ(KxaTest::ModeOf(path), 0644u);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{"kx_agent.pid"});
}

TEST(core_PidFile, ASymbolicLinkAtThePathIsReplacedNotFollowed) {
  KxaTest::TempDir tmp;
  KxaTest::WriteFile(tmp / "victim", "precious\n");
  ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "kx_agent.pid").c_str()), 0);
  ASSERT_TRUE(WritePidFile(tmp / "kx_agent.pid"));
  EXPECT_EQ(KxaTest::ReadFile(tmp / "victim"), "precious\n");
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link that was still there and report a
  // regular file.
  ASSERT_EQ(lstat((tmp / "kx_agent.pid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadPidFile(tmp / "kx_agent.pid"), getpid());
}

TEST(core_PidFile, FailsCleanlyWhenTheDirectoryIsMissingOrThePathIsADirectory) {
  KxaTest::TempDir tmp;
  EXPECT_FALSE(WritePidFile(tmp / "absent/kx_agent.pid"));
  ASSERT_EQ(mkdir((tmp / "taken").c_str(), 0700), 0);
  // With a file inside, the directory cannot be replaced by a rename or removed as an empty one.
  KxaTest::WriteFile(tmp / "taken/inside", "x");
  EXPECT_FALSE(WritePidFile(tmp / "taken"));
  EXPECT_FALSE(WritePidFile(""));
  EXPECT_EQ(Entries(tmp.path()), std::set<std::string>{"taken"}) << "no temporary file left";
}

}  // namespace

namespace {

// A FIFO at the pid file's place (which nobody writes) must not hold up the
// single-instance check, and a link there is not read: each counts as no pid
// file. Read in a child process that gets 10 s.
TEST(core_PidFile, ReadsNeitherAFifoNorThroughALink) {
  KxaTest::TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "fifo.pid").c_str(), 0600), 0);
  ASSERT_TRUE(KxaTest::WriteFile(tmp / "real.pid", "4242\n"));
  ASSERT_EQ(symlink((tmp / "real.pid").c_str(), (tmp / "link.pid").c_str()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opening a FIFO for reading normally waits for a writer. If that happens, SIGALRM ends the
    // child, and the parent sees a signal instead of an exit code.
    alarm(10);
    // _exit leaves out the exit handlers and buffered output that the child inherited from the
    // test process.
    _exit(ReadPidFile(tmp / "fifo.pid") == 0 && ReadPidFile(tmp / "link.pid") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "blocked on the FIFO" : "read through the link");
  // The link's target is readable by itself, so the 0 in the child came from the link and not from
  // the content.
  EXPECT_EQ(ReadPidFile(tmp / "real.pid"), 4242);
}

}  // namespace
