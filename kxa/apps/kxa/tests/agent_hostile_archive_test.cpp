// Hostile plugin and removal packages through kx_agent --install_plugins: an
// entry name of 4,000 characters, 100,000 entries, one entry of 1 GiB that
// compresses to about a megabyte, and packages cut off in the middle of an
// entry. Each is refused or handled with a warning and its event, writes
// nothing outside the bin directory, and the agent ends normally with its
// memory bounded (the child's peak RSS, from wait4, far below the entry size).
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kxa/core/release.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;
using AgentTest::LogLine;
using KxaTesting::ReadFile;
using KxaTesting::WriteFile;

namespace fs = std::filesystem;

namespace {

// Peak RSS allowed to the agent: far below the 1 GiB entry. Under the
// sanitizers every allocation costs more (AddressSanitizer's red zones and its
// 256 MiB quarantine of freed memory, ThreadSanitizer's shadow): a run over
// 100,000 entries, which keeps them all listed before it writes anything,
// peaks near 620 MiB under ASan and 250 MiB under TSan (about 50 MiB
// otherwise), so that one case gets more room in those builds.
const long kMaxRssKib = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const long kManyEntriesMaxRssKib = 1024 * 1024;
#else
const long kManyEntriesMaxRssKib = kMaxRssKib;
#endif

const long long kGiB = 1024LL * 1024 * 1024;

std::string Num(long long n) { return std::to_string(n); }

std::string PackageName(const std::string& plugin, const std::string& ext) {
  return "Plugin-" + plugin + "-SunOS_5.11-" + Num(KXA_RELEASE_MAJOR) + "." +
         Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH) + "-" + Num(KXA_RELEASE_BUILD) +
         ".x86_64." + ext;
}

// Writes hostile archives with Python's zipfile, streaming large data rather
// than holding it: make KIND PATH.
const char* const kMakeArchive = R"py(
import random, sys, warnings, zipfile
kind, path = sys.argv[1], sys.argv[2]
warnings.simplefilter("ignore")  # names repeated on purpose

def info(name, directory=False, mode=0o644, method=zipfile.ZIP_DEFLATED):
    i = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    i.create_system = 3
    i.external_attr = ((0o040000 if directory else 0o100000) | mode) << 16 | (0x10 if directory else 0)
    i.compress_type = method
    return i

with zipfile.ZipFile(path, "w") as z:
    if kind == "long-component":      # one name of 4,000 characters
        z.writestr(info("n" * 4000), b"long")
    elif kind == "long-path":         # 4,000 characters in components of 10
        z.writestr(info(("d" * 9 + "/") * 399 + "f" * 10), b"long")
    elif kind == "many-dirs":         # 100,000 entries naming 1,000 folders
        for n in range(100000):
            z.writestr(info("many/%03d/" % (n % 1000), True, 0o755, zipfile.ZIP_STORED), b"")
    elif kind == "many-files":
        for n in range(100000):
            z.writestr(info("lib/f%05d" % n, method=zipfile.ZIP_STORED), b"")
    elif kind == "bomb":              # 1 GiB of zeros
        with z.open(info("big.bin"), "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            for _ in range(1024):
                f.write(chunk)
    elif kind == "truncated":         # three stored entries, cut in the second one's data
        rnd = random.Random(9)
        for n in ("lib/a.bin", "lib/b.bin", "lib/c.bin"):
            z.writestr(info(n, method=zipfile.ZIP_STORED), rnd.randbytes(65536))
    else:
        sys.exit("unknown kind " + kind)
if kind == "truncated":
    with zipfile.ZipFile(path) as z:
        second = z.getinfo("lib/b.bin")
    with open(path, "r+b") as f:
        f.truncate(second.header_offset + 30 + len("lib/b.bin") + 30000)
)py";

// Runs the program under a small wrapper that waits for it with wait4 and
// writes its peak RSS (KiB) and its end to a file: "rss status signal".
// Under AddressSanitizer the wrapper turns the fast unwinder on again: the
// full stacks the shared options ask for (for leak suppressions that only
// runs loading a shared module need; none does here) cost a DWARF unwind per
// allocation, which makes 100,000 entries take minutes instead of seconds.
const char* const kRusageWrapper = R"py(
import os, sys
out, argv = sys.argv[1], sys.argv[2:]
env = dict(os.environ)
if env.get("ASAN_OPTIONS"):
    env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=1"
pid = os.fork()
if pid == 0:
    try:
        os.execve(argv[0], argv, env)
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(out, "w") as f:
    f.write("%d %d %d\n" % (usage.ru_maxrss,
                            os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1,
                            os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0))
)py";

struct Event {
  int number = 0;
  std::string text;
};

std::vector<Event> ReadEvents(const AgentBin& agent) {
  std::vector<Event> events;
  const std::string path = agent.DefaultWorkdir() + "/agent_events.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT number, text FROM agent_events ORDER BY id", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 1);
        events.push_back(
            {sqlite3_column_int(stmt, 0), text ? reinterpret_cast<const char*>(text) : ""});
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return events;
}

// Everything below dir, relative to it, with the kind of each ("f", "d",
// "l" for a symbolic link, "?" otherwise); links are never followed.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    tree[it->path().lexically_relative(dir).string()] = fs::is_symlink(st)        ? "l"
                                                        : fs::is_directory(st)    ? "d"
                                                        : fs::is_regular_file(st) ? "f"
                                                                                  : "?";
  }
  return tree;
}

size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
  return n;
}

struct Figures {
  long rssKib = -1;
  double seconds = 0;
};

class agent_hostile_archive : public ::testing::Test {
 protected:
  void SetUp() override {
    m_agent.WriteModule("kx_agent", AgentTest::DomDumpModule({}, {"kxa.HeartbeatNow"}));
    // A sibling of bin with a file, to see that nothing lands beside it.
    fs::create_directories(m_agent.root() + "/outside");
    ASSERT_TRUE(WriteFile(m_agent.root() + "/outside/keep", "outside"));
  }

  std::string Bin(const std::string& name) const { return m_agent.bin() + "/" + name; }

  void Make(const std::string& kind, const std::string& package) {
    const auto r = KxaTesting::RunProcess(PYTHON3, {"-c", kMakeArchive, kind, Bin(package)});
    ASSERT_TRUE(r.exited && r.exitCode == 0) << Describe(r);
    ASSERT_EQ(chmod(Bin(package).c_str(), 0644), 0);
  }

  // kx_agent -i, measured; checks that it ended normally.
  Figures Install(int timeoutMs = 60000) {
    m_outsideBefore = Tree(m_agent.root() + "/outside");
    const std::string usage = m_agent.root() + "/usage.txt";
    KxaTesting::ProcessOptions options;
    options.timeoutMs = timeoutMs;
    const auto start = std::chrono::steady_clock::now();
    const AgentRun run =
        AgentBin::RunAs(PYTHON3, {"-c", kRusageWrapper, usage, m_agent.exe(), "-i"}, options);
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    std::istringstream in(ReadFile(usage));
    int status = -1, signal = -1;
    in >> f.rssKib >> status >> signal;
    EXPECT_EQ(status, 0) << "the agent's exit status; signal " << signal << "\n" << Describe(run);
    EXPECT_EQ(signal, 0);
    EXPECT_NE(run.out.find("kxa.HeartbeatNow=true"), std::string::npos) << run.out;
    fs::remove(usage);
    return f;
  }

  // The figures go to the test's output and its XML properties.
  void Report(const char* what, const Figures& f, long maxRssKib = kMaxRssKib) {
    std::printf("[ figures  ] %s: %.2f s, peak RSS %ld KiB (limit %ld KiB)\n", what, f.seconds,
                f.rssKib, maxRssKib);
    RecordProperty(std::string(what) + "_seconds",
                   Num(static_cast<long long>(f.seconds * 1000)) + " ms");
    RecordProperty(std::string(what) + "_peak_rss_kib", Num(f.rssKib));
    EXPECT_GT(f.rssKib, 0);
    EXPECT_LT(f.rssKib, maxRssKib) << what;
  }

  // Nothing changed beside bin: the scratch root holds bin and outside, and
  // outside is as it was. Inside bin, no symbolic link but the program's own.
  void ExpectNothingOutsideBin() {
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(m_agent.root()))
      top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"bin", "outside"}));
    EXPECT_EQ(Tree(m_agent.root() + "/outside"), m_outsideBefore);
    EXPECT_EQ(ReadFile(m_agent.root() + "/outside/keep"), "outside");
    for (const auto& t : Tree(m_agent.bin())) {
      if (t.first != "kx_agent") {
        EXPECT_NE(t.second, "l") << t.first;
      }
    }
  }

  // The bin directory's tree without the agent's work directory (log, events).
  std::map<std::string, std::string> BinWithoutWorkdir() const {
    std::map<std::string, std::string> tree;
    for (const auto& t : Tree(m_agent.bin()))
      if (t.first != "work" && t.first.rfind("work/", 0) != 0) tree.insert(t);
    return tree;
  }

  // Exactly one event, of that number, for the package.
  void ExpectEvent(const std::string& package, int number) {
    const auto events = ReadEvents(m_agent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, number);
    EXPECT_EQ(events[0].text.substr(events[0].text.rfind('|') + 1), Bin(package));
  }

  // Warning lines of the disk log that contain part.
  size_t Warnings(const std::string& part) const {
    size_t n = 0;
    for (const LogLine& line : m_agent.ReadLog())
      if (line.level == "Warning" && line.text.find(part) != std::string::npos) n++;
    return n;
  }
  // The disk log for failure messages, long lines shortened.
  std::string WholeLog() const {
    std::string all;
    for (const LogLine& line : m_agent.ReadLog())
      all += line.level + " " +
             (line.text.size() > 300 ? line.text.substr(0, 300) + "..." : line.text) + "\n";
    return all;
  }

  AgentBin m_agent;
  std::map<std::string, std::string> m_outsideBefore;
};

// One name of 4,000 characters cannot be a file name: the package is refused
// with Unzip's warning and stays. As a removal package it names nothing that
// exists, which is no failure.
TEST_F(agent_hostile_archive, NameOf4000CharactersInOneComponent) {
  const std::string kxp = PackageName("Long", "kxp"), kxu = PackageName("Long", "kxu");
  Make("long-component", kxp);
  const std::string before = ReadFile(Bin(kxp));
  const auto binBefore = BinWithoutWorkdir();
  Report("long name, installation", Install());
  ExpectEvent(kxp, 5102);
  EXPECT_EQ(Warnings("'" + Bin(kxp) + "'"), 1u) << WholeLog();
  EXPECT_EQ(Warnings("File name too long"), 1u) << WholeLog();
  EXPECT_EQ(ReadFile(Bin(kxp)), before) << "the package stays for the next start";
  EXPECT_EQ(BinWithoutWorkdir(), binBefore) << "nothing unpacked, no temporary file left";
  ExpectNothingOutsideBin();

  fs::remove(Bin(kxp));
  fs::remove_all(m_agent.DefaultWorkdir());
  Make("long-component", kxu);
  Report("long name, removal", Install());
  ExpectEvent(kxu, 5105);
  EXPECT_FALSE(fs::exists(Bin(kxu)));
  ExpectNothingOutsideBin();
}

// 4,000 characters in short components fit below the bin directory when the
// whole path stays under PATH_MAX: then the file is there; else refused.
TEST_F(agent_hostile_archive, NameOf4000CharactersInShortComponents) {
  const std::string kxp = PackageName("Deep", "kxp");
  Make("long-path", kxp);
  Report("long path, installation", Install());
  std::string name;
  for (int i = 0; i < 399; i++) name += "ddddddddd/";
  name += "ffffffffff";
  if (m_agent.bin().size() + 1 + name.size() < PATH_MAX) {
    ExpectEvent(kxp, 5101);
    EXPECT_EQ(ReadFile(Bin(name)), "long");
    EXPECT_TRUE(fs::exists(Bin(kxp + ".done")));
  } else {
    ExpectEvent(kxp, 5102);
    EXPECT_EQ(Warnings("'" + Bin(kxp) + "'"), 1u) << WholeLog();
  }
  ExpectNothingOutsideBin();
}

// 100,000 entries: a package of as many folder entries is unpacked, and a
// removal package of as many files deletes those that exist. Every entry is
// offered (one trace line each). (The folder entries name 1,000 folders a
// hundred times each: deleting 100,000 folders afterwards would take this
// machine's file system longer than all the rest.)
TEST_F(agent_hostile_archive, HundredThousandEntries) {
  const std::string kxp = PackageName("Many", "kxp"), kxu = PackageName("Gone", "kxu");
  Make("many-dirs", kxp);
  Make("many-files", kxu);
  fs::create_directories(Bin("lib"));
  for (int n = 0; n < 100000; n += 997) {
    char name[16];
    std::snprintf(name, sizeof name, "lib/f%05d", n);
    ASSERT_TRUE(WriteFile(Bin(name), "installed"));
  }
  ASSERT_TRUE(WriteFile(Bin("lib/other"), "not named"));

  Report("100000 entries, removal then installation", Install(), kManyEntriesMaxRssKib);
  const auto events = ReadEvents(m_agent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].number, 5105);
  EXPECT_EQ(events[1].number, 5101);
  EXPECT_EQ(CountEntries(Bin("many")), 1000u);
  size_t extracted = 0, removed = 0;
  for (const LogLine& line : m_agent.ReadLog()) {
    if (line.level != "Trace") continue;
    if (line.text.find(":   extracting: many/") != std::string::npos) extracted++;
    if (line.text.find(":   removing: lib/f") != std::string::npos) removed++;
  }
  EXPECT_EQ(extracted, 100000u);
  EXPECT_EQ(removed, 100000u);
  EXPECT_EQ(CountEntries(Bin("lib")), 1u) << "only the file no entry named";
  EXPECT_EQ(ReadFile(Bin("lib/other")), "not named");
  EXPECT_FALSE(fs::exists(Bin(kxu)));
  EXPECT_TRUE(fs::exists(Bin(kxp + ".done")));
  ExpectNothingOutsideBin();
}

// One entry of 1 GiB of zeros, about a megabyte packed: streamed to its file,
// never held in memory.
TEST_F(agent_hostile_archive, OneGibEntryThatCompressesToAMegabyte) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(m_agent.root().c_str(), &vfs), 0);
  const long long freeBytes =
      static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
  if (freeBytes < 3 * kGiB)
    GTEST_SKIP() << "needs 3 GiB free in " << m_agent.root()
                 << " (the package, the 1 GiB file and room), has " << freeBytes / (1024 * 1024)
                 << " MiB";
  const std::string kxp = PackageName("Bomb", "kxp");
  Make("bomb", kxp);
  const auto packed = fs::file_size(Bin(kxp));
  EXPECT_LT(packed, 2u * 1024 * 1024) << "the package is small";

  Report("1 GiB entry, installation", Install(300000));
  ExpectEvent(kxp, 5101);
  std::error_code ec;
  EXPECT_EQ(static_cast<long long>(fs::file_size(Bin("big.bin"), ec)), kGiB);
  EXPECT_TRUE(fs::exists(Bin(kxp + ".done")));
  ExpectNothingOutsideBin();
  fs::remove(Bin("big.bin"));
}

// Cut off in the middle of its second entry: the directory at the end is
// gone, so nothing is unpacked or removed; a warning, the failure event, and
// the package stays.
TEST_F(agent_hostile_archive, TruncatedInTheMiddleOfAnEntry) {
  for (const std::string ext : {"kxp", "kxu"}) {
    SCOPED_TRACE(ext);
    const std::string package = PackageName("Cut", ext);
    fs::remove_all(m_agent.DefaultWorkdir());
    fs::remove_all(Bin("lib"));
    if (ext == "kxu") {
      fs::create_directories(Bin("lib"));
      for (const char* n : {"lib/a.bin", "lib/b.bin", "lib/c.bin"})
        ASSERT_TRUE(WriteFile(Bin(n), "installed"));
    }
    Make("truncated", package);
    const std::string before = ReadFile(Bin(package));

    Report(ext == "kxp" ? "truncated, installation" : "truncated, removal", Install());
    ExpectEvent(package, ext == "kxp" ? 5102 : 5106);
    EXPECT_EQ(Warnings("'" + Bin(package) + "'"), 1u) << WholeLog();
    EXPECT_EQ(Warnings("truncated"), 1u) << WholeLog();
    EXPECT_EQ(ReadFile(Bin(package)), before);
    if (ext == "kxp") {
      EXPECT_FALSE(fs::exists(Bin("lib"))) << "not even the whole first entry";
    } else {
      for (const char* n : {"lib/a.bin", "lib/b.bin", "lib/c.bin"})
        EXPECT_EQ(ReadFile(Bin(n)), "installed") << n;
    }
    ExpectNothingOutsideBin();
    fs::remove(Bin(package));
  }
}

}  // namespace
