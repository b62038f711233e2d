/*
 * Runs real system programs through Execute and checks the four things it reports: the returned
 * success flag, the exit code, the error text and the captured output. A table covers normal,
 * failing, killed and unstartable programs by exact comparison. The other tests cover large
 * output, bytes outside UTF-8, inherited signal state, background children and leftover zombies.
 * Since signal settings and child processes belong to the whole test process, the tests that touch
 * them must clean up after themselves.
 */
#include "kxa/core/execute.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "services_fixture.h"

using KxaCore::Execute;

namespace {

// The list holds only what follows the program name, because Execute takes the command separately;
// an empty list gives an empty array.
wxArrayString Args(std::initializer_list<const char*> list) {
  wxArrayString a;
  for (const char* s : list) a.Add(wxString::FromUTF8(s));
  return a;
}

TEST(core_Execute, ReportsHowTheProgramEnded) {
  struct Case {
    const char* label;
    const char* command;
    wxArrayString args;
    bool ok;
    // The program's own status, or -1 when a signal ended it or it could not be started.
    int exitCode;
    std::string error;   // exact
    std::string output;  // exact
  };
  const Case cases[] = {
      {"success, both streams in order", "/bin/sh",
       Args({"-c", "echo out; echo err >&2; echo more"}), true, 0, "", "out\nerr\nmore\n"},
      {"exit status", "/bin/sh", Args({"-c", "echo partial; exit 3"}), false, 3, "exit status 3",
       "partial\n"},
      {"killed", "/bin/sh", Args({"-c", "echo before; kill -KILL $$"}), false, -1,
       "killed by signal 9", "before\n"},
      {"missing program", "/no/such/program", Args({}), false, -1,
       "could not start /no/such/program: No such file or directory", ""},
      {"not executable", "/etc/passwd", Args({}), false, -1,
       "could not start /etc/passwd: Permission denied", ""},
      {"found through PATH", "sh", Args({"-c", "exit 0"}), true, 0, "", ""},
      {"arguments reach the program untouched", "/bin/echo", Args({"a  b", "$HOME", "*", "'q'"}),
       true, 0, "", "a  b $HOME * 'q'\n"},
      {"standard input is empty", "/bin/cat", Args({}), true, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The stale values show that Execute overwrites all three results, even when a program prints
    // nothing or never starts.
    wxString output = "stale", error = "stale";
    int exitCode = 12345;
    EXPECT_EQ(Execute(c.command, c.args, output, exitCode, error), c.ok);
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(std::string(error.utf8_str()), c.error);
    EXPECT_EQ(std::string(output.utf8_str()), c.output);
  }
}

TEST(core_Execute, CapturesOutputLargerThanAPipe) {
  wxString output, error;
  int exitCode = -1;
  ASSERT_TRUE(Execute("/bin/sh",
                      Args({"-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo tail >&2"}), output,
                      exitCode, error))
      << error;
  // 3000000 x characters plus the five of "tail\n". A Linux pipe holds 64 KiB by default, so
  // waiting for the exit before reading would hang here.
  ASSERT_EQ(output.length(), 3000005u);
  EXPECT_EQ(output.find_first_not_of('x'), 3000000u);
  EXPECT_TRUE(output.EndsWith("tail\n"));
}

TEST(core_Execute, KeepsBytesThatAreNotUtf8) {
  wxString output, error;
  int exitCode = -1;
  // printf receives the octal escape \377 and emits the single byte 0xFF, which is never valid in
  // UTF-8; it must come back as one character.
  ASSERT_TRUE(Execute("/usr/bin/printf", Args({"a\\377b"}), output, exitCode, error)) << error;
  EXPECT_EQ(output.length(), 3u);
  EXPECT_EQ(output[1], wxUniChar(0xFF));
}

// The caller's blocked and ignored signals do not reach the program: the
// agent blocks SIGTERM, yet the driver script must still die by it.
TEST(core_Execute, TheProgramStartsWithDefaultSignals) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked and ignored signals are inherited through fork and exec, so without a reset in the
  // child the shell would live on to print "survived".
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  wxString output, error;
  int exitCode = 0;
  EXPECT_FALSE(
      Execute("/bin/sh", Args({"-c", "kill -TERM $$; echo survived"}), output, exitCode, error));
  EXPECT_EQ(error, "killed by signal 15");
  EXPECT_FALSE(
      Execute("/bin/sh", Args({"-c", "kill -PIPE $$; echo survived"}), output, exitCode, error));
  EXPECT_EQ(error, "killed by signal 13");

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A program that leaves a background child holding its output open: the
// wait ends when the program itself exits.
TEST(core_Execute, DoesNotWaitForABackgroundChildOfTheProgram) {
  wxString output, error;
  int exitCode = -1;
  ASSERT_TRUE(Execute("/bin/sh", Args({"-c", "sleep 300 & echo $!"}), output, exitCode, error))
      << error;
  long pid = 0;
  ASSERT_TRUE(output.BeforeFirst('\n').ToLong(&pid)) << output;
  // Success means the sleep was still running when Execute returned; it also ends that process.
  EXPECT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
}

TEST(core_Execute, NoZombieIsLeft) {
  wxString output, error;
  int exitCode = -1;
  for (int i = 0; i < 3; ++i) Execute("/bin/sh", Args({"-c", "exit 1"}), output, exitCode, error);
  int status = 0;
  // With WNOHANG, a zombie would give its pid and a running child 0; -1 with ECHILD means no child
  // is left at all.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
