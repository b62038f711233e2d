// kx_agent's answer to a command line it cannot run with, and to -h: the
// usage text and exit status 255, without running the application.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;

namespace {

// Runs the built program once per unusable command line and searches its captured output for fixed
// pieces of text. The pieces are option descriptions without the option names, each matched as an
// unbroken substring, so column layout does not matter but a reworded or wrapped description fails
// the test.
const char* const kHelpTexts[] = {
    "the name of this application (default is based on the name of the executable file).",
    "run as a Windows service or Unix daemon process.",
    "add the supplied value at the front of the search path for Lua C libraries.",
    "sets domain variable; name=value format.",
    "extension folder. All *.kxe files from this folder are added to the Lua search path.",
    "install all *.kxp files found in the same folder as the executable.",
    "add the supplied value at the front of the search path for Lua libraries.",
    "comma delimited list of plugins to enable.",
    "enable tracing for the specified set of module names, separated by commas.",
    "working directory where this instance's data files are stored.",
    "runs the Lua script (possibly wildcarded) under LuaUnit.",
    "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.",
    "-- script-param [script-param ...]",
};

TEST(agent_CommandLine, UsageAndStatus255) {
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"--help"},
      {"--nosuch"},
      {"-x"},
      {"-a"},                       // value missing
      {"-t", "Appl", "--workdir"},  // value missing at the end
      {"--background=yes"},         // a switch takes no value
  };
  AgentBin agent;
  // Both functions return 0 and print a marker, so a command line accepted by mistake shows up as
  // INIT in the output and as a status other than 255.
  agent.WriteModule("kx_agent",
                    "return { init = function() print('INIT') return 0 end,\n"
                    "  main = function() print('MAIN') return 0 end }\n");
  for (const auto& args : cases) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    SCOPED_TRACE(label);
    const AgentRun run = agent.Run(args);
    // A failed assertion leaves the whole test, so the remaining cases are skipped too; the exit
    // code means something only after a normal exit.
    ASSERT_TRUE(run.exited) << Describe(run);
    // The system keeps only the low eight bits of an exit status, so -1 also arrives here as 255.
    EXPECT_EQ(run.exitCode, 255) << Describe(run);
    // Joining the streams lets the usage text arrive on either one.
    const std::string both = run.out + run.err;
    EXPECT_NE(both.find("Usage:"), std::string::npos) << Describe(run);
    for (const char* text : kHelpTexts) EXPECT_NE(both.find(text), std::string::npos) << text;
    EXPECT_NE(both.find("--appname"), std::string::npos);
    EXPECT_NE(both.find("--test"), std::string::npos);
    // Neither OnRun nor the application ran.
    EXPECT_EQ(run.out.find("INIT"), std::string::npos);
    // An empty log passes, since the loop then has nothing to check.
    for (const auto& line : agent.ReadLog())
      EXPECT_EQ(line.text.find("starting."), std::string::npos);
  }
}

}  // namespace
