/*
 * Checks that a crashing process leaves a readable dump and still dies by the signal that hit it.
 * Each crash happens in a forked child, because the test program itself would not survive it. A
 * CrashCase describes the crash and what to expect; CrashInChild installs the handler, runs the
 * crash and hands back the wait status, and CheckDump then reads the file the child left. Further
 * tests cover links at the dump's name, a folder open to other writers and a path that is too
 * long.
 */
#include "kxa/core/crash_handler.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kxa/core/runnable.h"
#include "services_fixture.h"

using KxaCore::InitCrashHandler;

namespace {

// A real invalid memory access, which no sanitizer intercepts: a store into a
// read-only page.
void WriteToReadOnlyPage() {
  // The page can be read but not written, so the store below faults with SIGSEGV. The volatile
  // access keeps the compiler from dropping a store whose result nobody uses.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

// A read from a mapped page whose file has been cut away: a real SIGBUS.
void ReadBeyondTruncatedMapping() {
  FILE* f = tmpfile();
  const int fd = fileno(f);
  if (ftruncate(fd, 4096) != 0) return;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  // Cutting the file to zero leaves the mapping in place with nothing behind it, so the read below
  // gets SIGBUS. If a preparation step fails, the function returns, the child exits with 101 and
  // the caller reports that it did not die by a signal.
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return;
  volatile char c = *static_cast<volatile char*>(page);
  (void)c;
}

// Deep enough recursion overflows any stack; the volatile buffer keeps every
// frame alive.
int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0];
  // Using frame[0] after the call means the call is not the last step, so it cannot be turned into
  // a loop that needs no stack. With at least 1 KiB per frame, a stack of 8 MiB is used up in
  // fewer than 8192 calls, long before depth could turn negative.
  return Recurse(depth + 1) + frame[0];
}

class OverflowingThread : public KxaCore::CRunnable {
 public:
  OverflowingThread() : CRunnable() {}
  // Joining here keeps the object whole for as long as OnRun may be using it.
  ~OverflowingThread() override { join(); }
  void OnRun() override { Recurse(0); }
};

struct CrashCase {
  const char* label;
  int signal;
  // Decides whether the dump must contain a memory map or must not.
  bool fullDump;
  bool raised;  // sent by the process itself rather than a fault
  std::function<void()> crash;
};

// Runs the crash in a child process and returns its wait status.
int CrashInChild(const std::string& dump, const CrashCase& c) {
  pid_t pid = fork();
  if (pid == 0) {
    // A core size limit of zero keeps the deliberate crashes from leaving core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // The exit codes tell the failures apart: 100 means the handler was refused, 101 means the
    // crash did not end the process. _exit skips the exit handlers and buffered output that the
    // child inherited from the test program.
    if (!InitCrashHandler(wxString::FromUTF8(dump), "probe", c.fullDump)) _exit(100);
    c.crash();
    _exit(101);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string SignalNameFor(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "?";
}

void CheckDump(const std::string& dump, const CrashCase& c) {
  const std::string text = KxaTest::ReadFile(dump);
  ASSERT_FALSE(text.empty()) << "no dump written";
  EXPECT_NE(text.find("Application: probe\n"), std::string::npos) << text;
  EXPECT_TRUE(KxaTest::IsDigits(KxaTest::FieldOf(text, "Pid: ")));
  EXPECT_NE(
      text.find("\nSignal: " + std::to_string(c.signal) + " (" + SignalNameFor(c.signal) + ")\n"),
      std::string::npos)
      << text.substr(0, 300);
  // A signal sent by a process has a sender and no faulting address, while a fault has an address.
  // The dump must show the one that fits the case.
  if (c.raised)
    EXPECT_TRUE(KxaTest::IsDigits(KxaTest::FieldOf(text, "Sender: "))) << text.substr(0, 300);
  else
    EXPECT_EQ(KxaTest::FieldOf(text, "Address: ").rfind("0x", 0), 0u) << text.substr(0, 300);
  // The timestamp fills characters 0 to 18 and " UTC (" characters 19 to 24, so a size above 25
  // leaves room for the closing bracket.
  const std::string time = KxaTest::FieldOf(text, "Time: ");
  EXPECT_TRUE(time.size() > 25 && KxaTest::IsTimestamp(time.substr(0, 19)) &&
              time.compare(19, 6, " UTC (") == 0 && time.back() == ')')
      << time;
  const size_t bt = text.find("\nBacktrace:\n");
  ASSERT_NE(bt, std::string::npos);
  const size_t map = text.find("\nMemory map:\n");
  // "\nBacktrace:\n" is 12 characters long. The frames start right after it and run to the memory
  // map, or to the end of the text if there is none.
  const std::string frames =
      text.substr(bt + 12, map == std::string::npos ? std::string::npos : map - bt - 12);
  EXPECT_GE(KxaTest::SplitLines(frames).size(), 2u) << "backtrace frames: " << frames;
  if (c.fullDump) {
    ASSERT_NE(map, std::string::npos);
    // Linux labels the main thread's stack as [stack] in a process's memory map, so finding it
    // shows that real map lines follow the heading.
    EXPECT_NE(text.find("[stack]", map), std::string::npos);
  } else {
    EXPECT_EQ(map, std::string::npos);
  }
}

TEST(core_CrashHandler, DumpsThenDiesByTheSameSignal) {
  const CrashCase cases[] = {
      {"invalid store", SIGSEGV, false, false, WriteToReadOnlyPage},
      {"invalid store, full dump", SIGSEGV, true, false, WriteToReadOnlyPage},
      {"stack overflow", SIGSEGV, false, false, [] { Recurse(0); }},
      {"stack overflow on a thread", SIGSEGV, true, false,
       [] {
         OverflowingThread t;
         // The child waits here while the thread overflows its own stack. The signal ends the
         // whole process, so this join does not return.
         t.start();
         t.join();
       }},
      {"abort", SIGABRT, true, true, [] { abort(); }},
      {"bus error", SIGBUS, false, false, ReadBeyondTruncatedMapping},
      {"bus error sent", SIGBUS, false, true, [] { raise(SIGBUS); }},
      {"illegal instruction", SIGILL, false, false, [] { __builtin_trap(); }},
      {"arithmetic", SIGFPE, true, true, [] { raise(SIGFPE); }},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.label);
    KxaTest::TempDir tmp;
    const std::string dump = tmp / "probe.mdmp";
    const int status = CrashInChild(dump, c);
    // A plain exit fails here, including codes 100 and 101 from CrashInChild.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    CheckDump(dump, c);
    EXPECT_EQ(KxaTest::ModeOf(dump), 0600u);
  }
}

// What is at the dump's name is replaced, never written through: a link to
// another file and a second name of another file (a hard link) both leave
// that file alone. A folder that others may write gets no dump at all.
TEST(core_CrashHandler, NeverWritesThroughALinkOrOverAnotherFile) {
  const CrashCase crash{"abort", SIGABRT, false, true, [] { abort(); }};
  struct Case {
    const char* label;
    bool symbolic;
  };
  for (const Case& c : {Case{"symbolic link", true}, Case{"hard link", false}}) {
    SCOPED_TRACE(c.label);
    KxaTest::TempDir tmp;
    const std::string victim = tmp / "victim";
    const std::string dump = tmp / "probe.mdmp";
    ASSERT_TRUE(KxaTest::WriteFile(victim, "root's data\n"));
    ASSERT_EQ(
        c.symbolic ? symlink(victim.c_str(), dump.c_str()) : link(victim.c_str(), dump.c_str()), 0);
    const int status = CrashInChild(dump, crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << status;
    EXPECT_EQ(KxaTest::ReadFile(victim), "root's data\n");
    struct stat st {};
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    // lstat does not follow links, so this sees what is at the name itself. A regular file with a
    // link count of 1 is neither the symbolic link nor a second name of the victim.
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
    CheckDump(dump, crash);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"probe.mdmp", "victim"}))
        << "a temporary file stayed behind";
  }

  KxaTest::TempDir tmp;
  // chmod is not subject to the umask, so the folder really becomes writable for everyone.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  const int status = CrashInChild(tmp / "probe.mdmp", crash);
  // Exit code 100 comes from before the crash: the handler was already refused at installation.
  // ModeOf gives 0 for a missing file, so the next check shows that nothing was created.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << "not refused: status " << status;
  EXPECT_EQ(KxaTest::ModeOf(tmp / "probe.mdmp"), 0u);
}

TEST(core_CrashHandler, RefusesAPathItCannotKeep) {
  // 5000 characters are more than Linux's PATH_MAX of 4096. No child is needed, because the call
  // only has to return false and nothing crashes.
  EXPECT_FALSE(InitCrashHandler(wxString('x', 5000), "probe", false));
}

}  // namespace
