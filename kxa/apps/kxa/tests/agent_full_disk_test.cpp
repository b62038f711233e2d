// kx_agent with its working directory (disk log, agent_events.db) on a file
// system that is full, installing a plugin package: the run goes on to the
// application's end with status 0, the package is unpacked and marked done,
// the log keeps whole lines only and the events recorded before survive in a
// sound database; with room again the next run records its events.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kxa/core/release.h"
#include "testing/small_fs.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;
using AgentTest::DomDumpModule;
using AgentTest::LogLine;
using AgentTest::ParseValues;
using KxaTesting::Exists;
using KxaTesting::ReadFile;

namespace {

std::string Num(int n) { return std::to_string(n); }

// A package of this agent's release for plugin `plugin`, delivering lib/<plugin>.so.
std::string MakePackage(const AgentBin& agent, const std::string& plugin) {
  const std::string name = "Plugin-" + plugin + "-SunOS_5.11-" + Num(KXA_RELEASE_MAJOR) + "." +
                           Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH) + "-" +
                           Num(KXA_RELEASE_BUILD) + ".x86_64.kxp";
  const std::string path = agent.bin() + "/" + name;
  const auto r = KxaTesting::RunProcess(
      PYTHON3, {KXA_MAKE_ZIP, path, "lib/" + plugin + ".so", plugin + " library"});
  EXPECT_TRUE(r.exited && r.exitCode == 0) << Describe(r);
  EXPECT_EQ(chmod(path.c_str(), 0644), 0);
  return path;
}

// The integrity check's verdict and the event numbers, in the order written.
struct Events {
  std::string integrity;
  std::vector<int> numbers;
};
Events ReadEvents(const std::string& path) {
  Events out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    out.integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT number FROM agent_events ORDER BY id", -1, &s, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) out.numbers.push_back(sqlite3_column_int(s, 0));
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Every line of the log parses and the file ends with a line end.
void ExpectWholeLines(const std::string& text, const std::vector<LogLine>& lines) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the log ends in part of a line";
  for (const LogLine& line : lines)
    EXPECT_FALSE(line.date.empty()) << "not a whole log line: " << line.text;
}

void ExpectPackageHandled(const AgentBin& agent, const std::string& package,
                          const std::string& plugin) {
  EXPECT_EQ(ReadFile(agent.bin() + "/lib/" + plugin + ".so"), plugin + " library");
  EXPECT_FALSE(Exists(package)) << "still pending";
  EXPECT_TRUE(Exists(package + ".done"));
}

TEST(agent_FullDisk, RunsItsApplicationAndInstallsAPackageWithTheWorkdirFull) {
  KxaTesting::SmallFileSystem fs(512 * 1024);
  if (!fs.available()) GTEST_SKIP() << fs.reason();
  AgentBin agent;
  agent.WriteModule("kx_agent", DomDumpModule({"app.path.work"}, {"kxa.HeartbeatNow"}));
  const std::string work = fs / "work";
  const std::string logPath = work + "/kx_agent.log", dbPath = work + "/agent_events.db";
  const std::vector<std::string> args = {"-w", work, "-i"};
  int tries = 0, survived = 0;

  // With room: the first package's event and the log lines of the run land.
  const std::string first = MakePackage(agent, "First");
  const AgentRun withRoom = agent.Run(args);
  ASSERT_TRUE(withRoom.exited && withRoom.exitCode == 0) << Describe(withRoom);
  ExpectPackageHandled(agent, first, "First");
  ASSERT_EQ(ReadEvents(dbPath).numbers, std::vector<int>{5101});
  // One more whole line takes the log up to a few bytes short of the end of its
  // last page, so that the full disk refuses the next run's lines from its first
  // or second one on (a page's slack would otherwise still take them all).
  {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string head = "2026-01-01 00:00:00 1 Message padding ";
    const size_t used = ReadFile(logPath).size() % page;
    size_t fill = (page - used + page - 60) % page;
    if (fill < head.size() + 1) fill += page;
    std::FILE* f = std::fopen(logPath.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs((head + std::string(fill - head.size() - 1, 'p') + "\n").c_str(), f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  const std::string logBefore = ReadFile(logPath);

  // Full: the run goes on regardless.
  ++tries;
  {
    const std::string second = MakePackage(agent, "Second");
    ASSERT_TRUE(fs.Fill());
    const AgentRun full = agent.Run(args);
    EXPECT_TRUE(full.exited && full.exitCode == 0) << Describe(full);
    const auto values = ParseValues(full.out);
    EXPECT_EQ(values.count("app.path.work") ? values.at("app.path.work") : "", work)
        << "main did not run";
    EXPECT_EQ(values.count("kxa.HeartbeatNow") ? values.at("kxa.HeartbeatNow") : "", "true");
    ExpectPackageHandled(agent, second, "Second");
    EXPECT_NE(full.err.find("cannot write log file " + logPath), std::string::npos) << full.err;

    const std::string log = ReadFile(logPath);
    EXPECT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << "the earlier lines changed";
    ExpectWholeLines(log, agent.ReadLog("kx_agent", work));
    const Events events = ReadEvents(dbPath);
    EXPECT_EQ(events.integrity, "ok");
    EXPECT_EQ(events.numbers, std::vector<int>{5101})
        << "the earlier event is gone, or a new one was claimed";
    EXPECT_FALSE(Exists(dbPath + "-journal"));
    if (!::testing::Test::HasFailure()) ++survived;
  }
  std::printf("kx_agent with a full working directory: %d tries, %d survived\n", tries, survived);

  // Room again: the next run records its package's event and logs whole lines.
  fs.Drain();
  const std::string third = MakePackage(agent, "Third");
  const AgentRun again = agent.Run(args);
  EXPECT_TRUE(again.exited && again.exitCode == 0) << Describe(again);
  ExpectPackageHandled(agent, third, "Third");
  const Events events = ReadEvents(dbPath);
  EXPECT_EQ(events.integrity, "ok");
  EXPECT_EQ(events.numbers, (std::vector<int>{5101, 5101}));
  const std::vector<LogLine> lines = agent.ReadLog("kx_agent", work);
  ExpectWholeLines(ReadFile(logPath), lines);
  bool thirdLogged = false;
  for (const LogLine& line : lines)
    thirdLogged =
        thirdLogged || (line.pid == again.pid &&
                        line.text.find("Extracting files from " + third) != std::string::npos);
  EXPECT_TRUE(thirdLogged) << "the run with room again left no line about its package";
}

}  // namespace
