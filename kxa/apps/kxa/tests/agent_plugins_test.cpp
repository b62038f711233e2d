// Plugin packages (*.kxp) and removal packages (*.kxu) dropped beside the
// program, handled by kx_agent --install_plugins: the files on disk, the disk
// log, the agent events in agent_events.db and "kxa.HeartbeatNow" as the Lua
// application reads it.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kxa/core/release.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::CountOf;
using AgentTest::Describe;
using AgentTest::DomDumpModule;
using AgentTest::LogLine;
using AgentTest::ParseValues;
using KxaTesting::Exists;
using KxaTesting::ReadFile;
using KxaTesting::WriteFile;

namespace fs = std::filesystem;

namespace {

std::string Num(int n) { return std::to_string(n); }

const std::string kOurRelease =
    Num(KXA_RELEASE_MAJOR) + "." + Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH);
const std::string kNextPatch =
    Num(KXA_RELEASE_MAJOR) + "." + Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH + 1);

// Severities as the event table stores them (syslog's numbers): the
// information and the warning level of the framework's log.
const int kSeverityInfo = 6;
const int kSeverityWarning = 4;

// "Plugin-<plugin>-SunOS_5.11-<release>-<build>.x86_64" (a base name).
std::string BaseName(const std::string& plugin, const std::string& release = kOurRelease) {
  return "Plugin-" + plugin + "-SunOS_5.11-" + release + "-" + Num(KXA_RELEASE_BUILD) + ".x86_64";
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- ZIP files, written by Python's zipfile or the zip tool ---

struct Entry {
  std::string name;
  std::string data;
  bool dir = false;
  bool symlink = false;  // data is the link's target
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the archive and gives it the mode a trusted package has.
void WriteZip(const std::string& archive, const std::vector<Entry>& entries) {
  std::string manifest = "[";
  for (const Entry& e : entries) {
    if (manifest.size() > 1) manifest += ",";
    manifest += "{\"name\":" + JsonString(e.name) + ",\"data\":" + JsonString(e.data);
    if (e.dir) manifest += ",\"dir\":true";
    if (e.symlink) manifest += ",\"symlink\":true";
    manifest += "}";
  }
  manifest += "]";
  const std::string manifestPath = archive + ".manifest.json";
  ASSERT_TRUE(WriteFile(manifestPath, manifest));
  const auto r = KxaTesting::RunProcess(PYTHON3, {KXA_MAKE_ZIP, archive, manifestPath});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << Describe(r);
  fs::remove(manifestPath);
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
}

// Archives the tree below dir with the zip tool, paths relative to dir.
void ZipTree(const std::string& archive, const std::string& dir) {
  KxaTesting::ProcessOptions options;
  options.workingDirectory = dir;
  const auto r = KxaTesting::RunProcess("/usr/bin/zip", {"-qr", archive, "."}, options);
  ASSERT_TRUE(r.exited && r.exitCode == 0) << Describe(r);
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
}

void WriteTreeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(WriteFile(path, data)) << path;
}

// --- what the run left behind ---

struct Event {
  int number = 0;
  int severity = 0;
  int64_t timeS = 0, timeMs = 0;
  std::string text;
};

// The rows of agent_events, in the order they were written; none when the
// database does not exist.
std::vector<Event> ReadEvents(const AgentBin& agent) {
  std::vector<Event> events;
  const std::string path = agent.DefaultWorkdir() + "/agent_events.db";
  if (!Exists(path)) return events;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return events;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "SELECT number, severity, time_s, time_ms, text FROM agent_events ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Event e;
      e.number = sqlite3_column_int(stmt, 0);
      e.severity = sqlite3_column_int(stmt, 1);
      e.timeS = sqlite3_column_int64(stmt, 2);
      e.timeMs = sqlite3_column_int64(stmt, 3);
      const unsigned char* text = sqlite3_column_text(stmt, 4);
      e.text = text ? reinterpret_cast<const char*>(text) : "";
      events.push_back(e);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return events;
}

// The event of package <bin>/<fileName> with that number, written during
// [before, after].
void ExpectEvent(const Event& e, const AgentBin& agent, const std::string& plugin,
                 const std::string& fileName, int number, int64_t before, int64_t after) {
  const std::string base = fileName.substr(0, fileName.rfind('.'));
  EXPECT_EQ(e.number, number) << fileName;
  EXPECT_EQ(e.severity, number == 5101 || number == 5105 ? kSeverityInfo : kSeverityWarning)
      << fileName;
  EXPECT_EQ(e.text, plugin + "|" + base + "|" + agent.bin() + "/" + fileName);
  EXPECT_GE(e.timeMs, before);
  EXPECT_LE(e.timeMs, after);
  EXPECT_EQ(e.timeS, e.timeMs / 1000);
}

// Log lines of that level whose text ends with suffix (a trace line's text
// starts with its module and source position).
size_t CountLines(const std::vector<LogLine>& log, const std::string& level,
                  const std::string& suffix) {
  size_t n = 0;
  for (const LogLine& line : log)
    if (line.level == level && line.text.size() >= suffix.size() &&
        line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  return n;
}

std::string WholeLog(const AgentBin& agent) {
  return ReadFile(agent.DefaultWorkdir() + "/kx_agent.log");
}

void ExpectNoProblemsLogged(const AgentBin& agent) {
  for (const LogLine& line : agent.ReadLog())
    EXPECT_TRUE(line.level != "Warning" && line.level != "Error") << line.text;
}

// An agent whose application prints "kxa.HeartbeatNow=<value>" in main.
struct Agent : AgentBin {
  Agent() { WriteModule("kx_agent", DomDumpModule({}, {"kxa.HeartbeatNow"})); }

  std::string path(const std::string& name) const { return bin() + "/" + name; }

  AgentRun Install(const std::vector<std::string>& extraArgs = {"-i"}) {
    before = NowMillis();
    AgentRun run = Run(extraArgs);
    after = NowMillis();
    EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
    return run;
  }
  int64_t before = 0, after = 0;
};

std::string Heartbeat(const AgentRun& run) { return ParseValues(run.out)["kxa.HeartbeatNow"]; }

// Runs the program as root without the capabilities that let root read and
// write whatever it likes, so that file permissions count. Any other user
// runs it as it is.
bool CanRunWithoutDacOverride() {
  if (geteuid() != 0) return true;
  const auto r = KxaTesting::RunProcess(
      "/usr/bin/setpriv", {"--bounding-set=-dac_override,-dac_read_search", "/bin/true"});
  return r.exited && r.exitCode == 0;
}

AgentRun RunWithoutDacOverride(Agent& agent, const std::vector<std::string>& args) {
  agent.before = NowMillis();
  AgentRun run;
  if (geteuid() != 0) {
    run = agent.Run(args);
  } else {
    std::vector<std::string> all = {"--bounding-set=-dac_override,-dac_read_search", agent.exe()};
    all.insert(all.end(), args.begin(), args.end());
    run = AgentBin::RunAs("/usr/bin/setpriv", all);
  }
  agent.after = NowMillis();
  EXPECT_TRUE(run.exited && run.exitCode == 0) << Describe(run);
  return run;
}

// --- installation ---

// The package is unpacked into the bin directory, entry by entry, then moved
// to its ".done" name, replacing the one an earlier run left.
TEST(agent_Plugins, InstallsAPackageAndMovesItToDone) {
  Agent agent;
  const std::string name = BaseName("Sample") + ".kxp";
  const std::string stage = agent.root() + "/stage";
  WriteTreeFile(stage + "/lib/sample.so", "sample library");
  WriteTreeFile(stage + "/kxa_core/sample.kxe", "sample archive, new");
  ZipTree(agent.path(name), stage);
  const std::string package = ReadFile(agent.path(name));
  ASSERT_TRUE(WriteFile(agent.path(name + ".done"), "from an earlier run"));
  WriteTreeFile(agent.path("kxa_core/sample.kxe"), "sample archive, old");

  const AgentRun run = agent.Install();
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_EQ(ReadFile(agent.path("lib/sample.so")), "sample library");
  EXPECT_EQ(ReadFile(agent.path("kxa_core/sample.kxe")), "sample archive, new");
  EXPECT_FALSE(Exists(agent.path(name)));
  EXPECT_EQ(ReadFile(agent.path(name + ".done")), package);

  const auto log = agent.ReadLog();
  EXPECT_EQ(CountLines(log, "Trace", ": Extracting files from " + agent.path(name)), 1u)
      << WholeLog(agent);
  EXPECT_EQ(CountLines(log, "Trace", ":   extracting: lib/sample.so (14 bytes)"), 1u);
  EXPECT_EQ(CountLines(log, "Trace", ":   extracting: kxa_core/sample.kxe (19 bytes)"), 1u);
  EXPECT_EQ(CountLines(log, "Trace",
                       ": Successfully extracted files for plugin '" + BaseName("Sample") +
                           "'. Deleting '" + agent.path(name) + "'"),
            1u);
  ExpectNoProblemsLogged(agent);

  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], agent, "Sample", name, 5101, agent.before, agent.after);

  // A second start finds nothing to do: the ".done" file is never looked at.
  const AgentRun again = agent.Install();
  EXPECT_EQ(Heartbeat(again), "nil");
  EXPECT_EQ(ReadEvents(agent).size(), 1u);
}

// Packages are taken in ascending byte order of their paths (capitals
// first), and one that fails does not stop the next.
TEST(agent_Plugins, PackagesInByteOrderAndAFailureDoesNotStopTheNext) {
  Agent agent;
  const std::string beta = BaseName("Beta") + ".kxp", zeta = BaseName("Zeta") + ".kxp",
                    alpha = BaseName("alpha") + ".kxp";
  ASSERT_TRUE(WriteFile(agent.path(beta), "not a ZIP archive"));
  ASSERT_EQ(chmod(agent.path(beta).c_str(), 0644), 0);
  WriteZip(agent.path(alpha), {{"lib/alpha.so", "alpha"}});
  WriteZip(agent.path(zeta), {{"lib/zeta.so", "zeta"}});

  const AgentRun run = agent.Install();
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_EQ(ReadFile(agent.path("lib/alpha.so")), "alpha");
  EXPECT_EQ(ReadFile(agent.path("lib/zeta.so")), "zeta");
  EXPECT_EQ(ReadFile(agent.path(beta)), "not a ZIP archive");
  EXPECT_TRUE(Exists(agent.path(alpha + ".done")));
  EXPECT_TRUE(Exists(agent.path(zeta + ".done")));

  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 3u);
  ExpectEvent(events[0], agent, "Beta", beta, 5102, agent.before, agent.after);
  ExpectEvent(events[1], agent, "Zeta", zeta, 5101, agent.before, agent.after);
  ExpectEvent(events[2], agent, "alpha", alpha, 5101, agent.before, agent.after);
  // Only the unpacking said why; the failure has no message of its own.
  const auto log = agent.ReadLog();
  EXPECT_EQ(CountLines(log, "Warning", ""), 1u) << WholeLog(agent);
  EXPECT_EQ(CountLines(log, "Trace", ": Extracting files from " + agent.path(beta)), 1u);
}

// A package that cannot be moved to its ".done" name is installed all the
// same; the error says which one, with the system's reason, and the package
// stays for the next start.
TEST(agent_Plugins, AFailedMoveToDoneIsAnErrorButTheFilesAreInstalled) {
  Agent agent;
  const std::string name = BaseName("Sample") + ".kxp";
  WriteZip(agent.path(name), {{"lib/sample.so", "sample"}});
  WriteTreeFile(agent.path(name + ".done/occupied"), "a directory in the way");

  const AgentRun run = agent.Install();
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_EQ(ReadFile(agent.path("lib/sample.so")), "sample");
  EXPECT_TRUE(Exists(agent.path(name)));
  const auto log = agent.ReadLog();
  const std::string expected = "Unable to delete " + agent.path(name) + " (error " + Num(EISDIR) +
                               ": " + strerror(EISDIR) + ")";
  EXPECT_EQ(CountLines(log, "Error", expected), 1u) << WholeLog(agent);
  EXPECT_EQ(CountLines(log, "Error", ""), 1u) << WholeLog(agent);
  EXPECT_EQ(CountLines(log, "Warning", ""), 0u) << WholeLog(agent);
  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], agent, "Sample", name, 5101, agent.before, agent.after);
}

// Refused packages, installation and removal alike: nothing is written or
// deleted, inside the bin directory or outside it, the package stays as it
// is, and the event says so.
TEST(agent_Plugins, RefusedPackagesChangeNothing) {
  struct Case {
    const char* label;
    std::string ext;
    std::string release;
    std::vector<Entry> entries;  // beside "lib/keep.so"
    mode_t mode;
    std::string warning;  // after "Plugin file '<path>' "; empty: Unzip's own warning
    bool notAZip;
  };
  const std::string victim = "victim";  // in the scratch root, beside bin
  const Case cases[] = {
      {"release mismatch",
       "kxp",
       kNextPatch,
       {},
       0644,
       "does not match KXA core version, not installing",
       false},
      {"group-writable package",
       "kxp",
       kOurRelease,
       {},
       0664,
       "is writable by group or others, not installing",
       false},
      {"writable-by-others removal package",
       "kxu",
       kOurRelease,
       {},
       0646,
       "is writable by group or others, not removing",
       false},
      {"entry with ..", "kxp", kOurRelease, {{"../" + victim, "escaped"}}, 0644, "", false},
      {"removal entry with ..", "kxu", kOurRelease, {{"../" + victim, ""}}, 0644, "", false},
      {"absolute entry", "kxp", kOurRelease, {{"@ROOT@/" + victim, "escaped"}}, 0644, "", false},
      {"absolute removal entry", "kxu", kOurRelease, {{"@ROOT@/" + victim, ""}}, 0644, "", false},
      {"symbolic link entry",
       "kxp",
       kOurRelease,
       {{"lib/link", "@ROOT@/" + victim, false, true}},
       0644,
       "",
       false},
      {"symbolic link in a removal package",
       "kxu",
       kOurRelease,
       {{"lib/link", "@ROOT@/" + victim, false, true}},
       0644,
       "",
       false},
      {"not a ZIP archive", "kxp", kOurRelease, {}, 0644, "", true},
      {"removal package that is not a ZIP archive", "kxu", kOurRelease, {}, 0644, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Agent agent;
    const std::string outside = agent.root() + "/" + victim;
    ASSERT_TRUE(WriteFile(outside, "outside"));
    WriteTreeFile(agent.path("lib/keep.so"), "already there");
    const std::string name = BaseName("Sample", c.release) + "." + c.ext;
    if (c.notAZip) {
      ASSERT_TRUE(WriteFile(agent.path(name), "PK but no more"));
    } else {
      std::vector<Entry> entries = {{"lib/keep.so", "from the package"}};
      for (Entry e : c.entries) {
        for (std::string* s : {&e.name, &e.data})
          if (s->rfind("@ROOT@", 0) == 0) s->replace(0, 6, agent.root());
        entries.push_back(e);
      }
      WriteZip(agent.path(name), entries);
    }
    ASSERT_EQ(chmod(agent.path(name).c_str(), c.mode), 0);
    const std::string package = ReadFile(agent.path(name));

    const AgentRun run = agent.Install();
    EXPECT_EQ(Heartbeat(run), "true");
    EXPECT_EQ(ReadFile(agent.path(name)), package);
    EXPECT_FALSE(Exists(agent.path(name + ".done")));
    EXPECT_EQ(ReadFile(agent.path("lib/keep.so")), "already there");
    EXPECT_FALSE(Exists(agent.path("lib/link")));
    EXPECT_EQ(ReadFile(outside), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(agent.root()), fs::directory_iterator()), 2)
        << "only bin and the victim in the scratch root";

    const auto log = agent.ReadLog();
    if (!c.warning.empty()) {
      EXPECT_EQ(CountLines(log, "Warning", "Plugin file '" + agent.path(name) + "' " + c.warning),
                1u)
          << WholeLog(agent);
    }
    EXPECT_EQ(CountLines(log, "Warning", ""), 1u) << WholeLog(agent);
    const auto events = ReadEvents(agent);
    ASSERT_EQ(events.size(), 1u);
    ExpectEvent(events[0], agent, "Sample", name, c.ext == "kxp" ? 5102 : 5106, agent.before,
                agent.after);
  }
}

// Packages owned by someone other than root or the agent's own user are
// refused, even when their mode is fine.
TEST(agent_Plugins, PackagesOfAnotherOwnerAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  const struct {
    std::string ext, verb;
    int number;
  } cases[] = {{"kxp", "installing", 5102}, {"kxu", "removing", 5106}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Agent agent;
    const std::string name = BaseName("Sample") + "." + c.ext;
    WriteTreeFile(agent.path("lib/keep.so"), "already there");
    WriteZip(agent.path(name), {{"lib/keep.so", "from the package"}});
    ASSERT_EQ(chown(agent.path(name).c_str(), 65534, 65534), 0);

    const AgentRun run = agent.Install();
    EXPECT_EQ(Heartbeat(run), "true");
    EXPECT_TRUE(Exists(agent.path(name)));
    EXPECT_EQ(ReadFile(agent.path("lib/keep.so")), "already there");
    EXPECT_EQ(
        CountLines(agent.ReadLog(), "Warning",
                   "Plugin file '" + agent.path(name) +
                       "' is owned by user 65534, neither root nor the agent's own user, not " +
                       c.verb),
        1u)
        << WholeLog(agent);
    const auto events = ReadEvents(agent);
    ASSERT_EQ(events.size(), 1u);
    ExpectEvent(events[0], agent, "Sample", name, c.number, agent.before, agent.after);
  }
}

// A package that the agent cannot read is left for the next start. Root
// reads anything, so as root the program runs without that privilege.
TEST(agent_Plugins, UnreadablePackagesStay) {
  if (!CanRunWithoutDacOverride())
    GTEST_SKIP()
        << "running as root, and setpriv cannot drop CAP_DAC_OVERRIDE here: every file is readable";
  Agent agent;
  const std::string install = BaseName("New") + ".kxp", removal = BaseName("Old") + ".kxu";
  WriteTreeFile(agent.path("lib/old.so"), "old");
  WriteZip(agent.path(install), {{"lib/new.so", "new"}});
  WriteZip(agent.path(removal), {{"lib/old.so", ""}});
  for (const std::string& name : {install, removal})
    ASSERT_EQ(chmod(agent.path(name).c_str(), 0), 0);

  const AgentRun run = RunWithoutDacOverride(agent, {"-i"});
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_TRUE(Exists(agent.path(install)));
  EXPECT_TRUE(Exists(agent.path(removal)));
  EXPECT_FALSE(Exists(agent.path("lib/new.so")));
  EXPECT_EQ(ReadFile(agent.path("lib/old.so")), "old");
  const auto log = agent.ReadLog();
  for (const std::string& name : {install, removal})
    EXPECT_EQ(CountLines(log, "Warning", "Plugin file '" + agent.path(name) + "' isn't readable"),
              1u)
        << WholeLog(agent);
  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 2u);
  ExpectEvent(events[0], agent, "Old", removal, 5106, agent.before, agent.after);
  ExpectEvent(events[1], agent, "New", install, 5102, agent.before, agent.after);
}

// "Agent-Core*" files go at every start with --install_plugins, whether or
// not there are packages; only plain files directly in the bin directory,
// matched case-sensitively. Without packages there is no event and no
// heartbeat request; without the switch nothing at all happens.
TEST(agent_Plugins, AgentCoreFilesGoAndOnlyRealPackagesCount) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool withPackage;
  };
  const Case cases[] = {
      {"no package", {"-i"}, false},
      {"a package", {"--install_plugins"}, true},
      {"without the switch", {}, true},
  };
  const std::vector<std::string> cleaned = {"Agent-Core", "Agent-Core-" + kOurRelease + ".tar.gz"};
  const std::vector<std::string> kept = {"agent-core-lower", "xAgent-Core",
                                         "lib/Agent-Core-nested"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Agent agent;
    for (const auto& name : cleaned) WriteTreeFile(agent.path(name), "core");
    for (const auto& name : kept) WriteTreeFile(agent.path(name), "core");
    WriteTreeFile(agent.path("Agent-Core-dir/inside"), "core");
    // Nothing of these is a package: an installed one, a hidden one, another
    // case, directories.
    WriteZip(agent.path(BaseName("Done") + ".kxp.done"), {{"lib/done.so", "done"}});
    WriteZip(agent.path("." + BaseName("Hidden") + ".kxp"), {{"lib/hidden.so", "hidden"}});
    WriteZip(agent.path(BaseName("Capital") + ".KXP"), {{"lib/capital.so", "capital"}});
    WriteZip(agent.path(BaseName("Hidden") + ".kxu.done"), {{"lib/keep.so", ""}});
    fs::create_directories(agent.path("dir.kxp"));
    fs::create_directories(agent.path("dir.kxu"));
    WriteTreeFile(agent.path("lib/keep.so"), "kept");
    const std::string package = BaseName("Sample") + ".kxp";
    if (c.withPackage) WriteZip(agent.path(package), {{"lib/sample.so", "sample"}});

    const AgentRun run = agent.Install(c.args);
    const bool active = !c.args.empty();
    for (const auto& name : cleaned) EXPECT_EQ(Exists(agent.path(name)), !active) << name;
    for (const auto& name : kept) EXPECT_TRUE(Exists(agent.path(name))) << name;
    EXPECT_TRUE(Exists(agent.path("Agent-Core-dir/inside")));
    for (const char* name : {"lib/done.so", "lib/hidden.so", "lib/capital.so"})
      EXPECT_FALSE(Exists(agent.path(name))) << name;
    EXPECT_TRUE(Exists(agent.path("lib/keep.so")));
    const bool installs = active && c.withPackage;
    EXPECT_EQ(Exists(agent.path("lib/sample.so")), installs);
    EXPECT_EQ(Heartbeat(run), installs ? "true" : "nil");
    const auto events = ReadEvents(agent);
    ASSERT_EQ(events.size(), installs ? 1u : 0u);
    if (installs) ExpectEvent(events[0], agent, "Sample", package, 5101, agent.before, agent.after);
    ExpectNoProblemsLogged(agent);
  }
}

// --- removal ---

// Every file a removal package names goes, and so does a symbolic link
// (never what it leads to); directories and missing files stay. There is no release check for
// removal packages.
TEST(agent_Plugins, RemovalDeletesTheNamedFilesOnly) {
  Agent agent;
  const std::string name = BaseName("Sample", kNextPatch) + ".kxu";
  const std::string outside = agent.root() + "/outside.txt";
  ASSERT_TRUE(WriteFile(outside, "outside"));
  WriteTreeFile(agent.path("lib/a.so"), "a");
  WriteTreeFile(agent.path("lib/other.so"), "not named");
  WriteTreeFile(agent.path("kxa_core/b.kxe"), "b");
  WriteTreeFile(agent.path("plugdir/inside"), "inside");
  fs::create_directories(agent.path("emptydir"));
  ASSERT_EQ(symlink(outside.c_str(), agent.path("link.so").c_str()), 0);
  WriteTreeFile(agent.root() + "/outside_dir/file", "outside");
  ASSERT_EQ(symlink((agent.root() + "/outside_dir").c_str(), agent.path("dirlink").c_str()), 0);
  const std::vector<Entry> entries = {
      {"lib/", "", true},     {"lib/a.so", "content is never used"},
      {"kxa_core/b.kxe", ""}, {"missing.so", ""},
      {"plugdir", "12345"},   {"emptydir/", "", true},
      {"link.so", ""},        {"dirlink", ""},
  };
  WriteZip(agent.path(name), entries);

  const AgentRun run = agent.Install();
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_FALSE(Exists(agent.path("lib/a.so")));
  EXPECT_FALSE(Exists(agent.path("kxa_core/b.kxe")));
  EXPECT_FALSE(Exists(agent.path("link.so")));
  EXPECT_FALSE(Exists(agent.path("dirlink")));  // the link goes, not what it leads to
  EXPECT_EQ(ReadFile(agent.root() + "/outside_dir/file"), "outside");
  EXPECT_FALSE(Exists(agent.path("missing.so")));
  EXPECT_EQ(ReadFile(agent.path("lib/other.so")), "not named");
  EXPECT_EQ(ReadFile(agent.path("plugdir/inside")), "inside");
  EXPECT_TRUE(fs::is_directory(agent.path("emptydir")));
  EXPECT_TRUE(fs::is_directory(agent.path("kxa_core")));
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_FALSE(Exists(agent.path(name)));

  const auto log = agent.ReadLog();
  EXPECT_EQ(CountLines(log, "Trace", ": Removing files from " + agent.path(name)), 1u)
      << WholeLog(agent);
  EXPECT_EQ(CountLines(log, "Trace", ":   removing: lib/a.so (21 bytes)"), 1u) << WholeLog(agent);
  EXPECT_EQ(CountLines(log, "Trace", ":   removing: plugdir (5 bytes)"), 1u);
  EXPECT_EQ(CountLines(log, "Trace", ":   removing: missing.so (0 bytes)"), 1u);
  size_t removing = 0;
  for (const LogLine& line : log) removing += CountOf(line.text, ":   removing: ");
  EXPECT_EQ(removing, entries.size());
  EXPECT_EQ(
      CountLines(log, "Trace",
                 ": Successfully removed files for plugin '" + BaseName("Sample", kNextPatch) +
                     "'. Deleting '" + agent.path(name) + "'"),
      1u);
  ExpectNoProblemsLogged(agent);
  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], agent, "Sample", name, 5105, agent.before, agent.after);
}

// A plugin update in one start: the old release's files go first, then the
// new release is unpacked, so a file both name is the new one.
TEST(agent_Plugins, RemovalThenInstallationOfTheSamePlugin) {
  Agent agent;
  const std::string oldName = BaseName("Sample") + ".kxu", newName = BaseName("Sample") + ".kxp";
  WriteTreeFile(agent.path("lib/sample-1.so"), "old library");
  WriteTreeFile(agent.path("kxa_core/sample.kxe"), "old archive");
  WriteZip(agent.path(oldName), {{"lib/sample-1.so", ""}, {"kxa_core/sample.kxe", ""}});
  WriteZip(agent.path(newName),
           {{"lib/sample-2.so", "new library"}, {"kxa_core/sample.kxe", "new archive"}});

  const AgentRun run = agent.Install();
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_FALSE(Exists(agent.path("lib/sample-1.so")));
  EXPECT_EQ(ReadFile(agent.path("lib/sample-2.so")), "new library");
  EXPECT_EQ(ReadFile(agent.path("kxa_core/sample.kxe")), "new archive");
  EXPECT_FALSE(Exists(agent.path(oldName)));
  EXPECT_FALSE(Exists(agent.path(newName)));
  EXPECT_TRUE(Exists(agent.path(newName + ".done")));
  ExpectNoProblemsLogged(agent);
  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 2u);
  ExpectEvent(events[0], agent, "Sample", oldName, 5105, agent.before, agent.after);
  ExpectEvent(events[1], agent, "Sample", newName, 5101, agent.before, agent.after);
}

// A removal package that cannot be deleted after its files went is an
// error with the system's reason; the outcome is still "removed".
TEST(agent_Plugins, ARemovalPackageThatCannotBeDeletedIsAnError) {
  if (!CanRunWithoutDacOverride())
    GTEST_SKIP()
        << "running as root, and setpriv cannot drop CAP_DAC_OVERRIDE here: root deletes anything";
  Agent agent;
  const std::string name = BaseName("Sample") + ".kxu";
  WriteTreeFile(agent.path("lib/a.so"), "a");
  WriteZip(agent.path(name), {{"lib/a.so", ""}});
  fs::create_directories(agent.DefaultWorkdir());
  ASSERT_EQ(chmod(agent.DefaultWorkdir().c_str(), 0700), 0);
  ASSERT_EQ(chmod(agent.bin().c_str(), 0555), 0);

  const AgentRun run = RunWithoutDacOverride(agent, {"-i"});
  chmod(agent.bin().c_str(), 0755);
  EXPECT_EQ(Heartbeat(run), "true");
  EXPECT_FALSE(Exists(agent.path("lib/a.so")));
  EXPECT_TRUE(Exists(agent.path(name)));
  const std::string expected = "Unable to delete " + agent.path(name) + " (error " + Num(EACCES) +
                               ": " + strerror(EACCES) + ")";
  EXPECT_EQ(CountLines(agent.ReadLog(), "Error", expected), 1u) << WholeLog(agent);
  const auto events = ReadEvents(agent);
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], agent, "Sample", name, 5105, agent.before, agent.after);
}

}  // namespace
