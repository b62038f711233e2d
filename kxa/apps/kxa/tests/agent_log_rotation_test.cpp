// The disk log under the real logrotate (create mode, not copytruncate) while
// the agent logs steadily: every line lands once, in the rotated file or the
// new one, and the lines after the rotation reach the new file within about a
// second. The application logs through the Lua module logprobe, which writes
// to the agent's own wxWidgets log.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using AgentTest::AgentBin;
using AgentTest::Describe;
using AgentTest::LogLine;

namespace {

const char kLogrotate[] = "/usr/sbin/logrotate";
constexpr int kLines = 1500;  // one every 2 ms: about three seconds

// main logs "tick <n>" for n = 1..kLines, a line every 2 ms.
std::string TickModule() {
  return "local M = {}\n"
         "local logprobe = require('logprobe')\n"
         "local function pause(s) local t = os.clock() + s while os.clock() < t do end end\n"
         "function M.main()\n"
         "  for n = 1, " +
         std::to_string(kLines) +
         " do logprobe.message('tick ' .. n) pause(0.002) end\n"
         "  return 0\n"
         "end\n"
         "return M\n";
}

// The tick numbers of a log and the time (seconds of the day) of each.
std::map<int, std::vector<std::string>> Ticks(const std::vector<LogLine>& log) {
  std::map<int, std::vector<std::string>> ticks;
  for (const LogLine& line : log)
    if (line.text.rfind("tick ", 0) == 0)
      ticks[std::stoi(line.text.substr(5))].push_back(line.date + " " + line.time);
  return ticks;
}

std::string Stamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(agent_LogRotation, LogrotateCreateLosesNoLine) {
  if (access(kLogrotate, X_OK) != 0)
    GTEST_SKIP() << kLogrotate << " is missing (scripts/deps installs logrotate)";
  AgentBin agent("kx_agent");
  agent.WriteModule("kx_agent", TickModule());
  ASSERT_EQ(symlink(KXA_LOG_PROBE_MODULE, (agent.bin() + "/logprobe.so").c_str()), 0);
  const std::string work = agent.DefaultWorkdir();
  const std::string logPath = work + "/kx_agent.log";

  KxaTesting::TempDir conf;
  const std::string confFile = conf.path() + "/kx_agent";
  ASSERT_TRUE(KxaTesting::WriteFile(
      confFile, logPath + " {\n  create 0600\n  rotate 2\n  nocompress\n  missingok\n}\n"));
  ASSERT_EQ(chmod(confFile.c_str(), 0644), 0);

  KxaTesting::ProcessOptions options;
  options.timeoutMs = 60000;
  KxaTesting::AddSanitizerOptions(options);
  auto run = agent.Start({"-c", agent.bin() + "/?.so"}, options);
  // Rotate once the agent is well into its ticks.
  ASSERT_TRUE(KxaTesting::WaitUntil([&] { return Ticks(agent.ReadLog()).size() >= 200; }, 30000, 2))
      << "the application does not log";
  const auto rotate =
      KxaTesting::RunProcess(kLogrotate, {"-f", "-s", conf.path() + "/state", confFile});
  const time_t rotated = time(nullptr);
  ASSERT_TRUE(rotate.exited && rotate.exitCode == 0) << Describe(rotate);
  const auto result = run->Wait();
  ASSERT_TRUE(result.exited && result.exitCode == 0) << Describe(result);

  struct stat st {};
  ASSERT_EQ(stat((logPath + ".1").c_str(), &st), 0) << "no rotated file";
  // The rotated file, copied to a name ReadLog takes.
  ASSERT_TRUE(KxaTesting::WriteFile(work + "/rotated.log", KxaTesting::ReadFile(logPath + ".1")));
  const auto before = Ticks(agent.ReadLog("rotated"));
  const auto after = Ticks(agent.ReadLog());
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty()) << "no line reached the new file";
  // Each tick once, in one file or the other; the rotated file holds the
  // first ones, the new file the rest.
  for (int n = 1; n <= kLines; ++n) {
    const size_t count =
        (before.count(n) ? before.at(n).size() : 0) + (after.count(n) ? after.at(n).size() : 0);
    EXPECT_EQ(count, 1u) << "tick " << n;
  }
  EXPECT_LT(before.rbegin()->first, after.begin()->first);
  // Lines went on to the rotated file for a second or so after logrotate,
  // not longer (stamps are whole seconds, hence the slack).
  EXPECT_LE(before.rbegin()->second.back(), Stamp(rotated + 2));
}

}  // namespace
