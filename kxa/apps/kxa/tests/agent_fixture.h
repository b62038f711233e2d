// Black-box runs of the built kx_agent program.
//
// An AgentBin is a scratch bin directory: a symbolic link to the built
// program (named kx_agent or anything else, so that the application name can
// be chosen through the file name) beside the Lua modules a test writes. The
// program takes its bin directory from argv[0] without following links, so the
// link's directory is a faithful bin directory: app.path.bin, the default
// working directory <bin>/work and the module search path <bin>/?.lua all
// point into the scratch tree. Everything goes when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace AgentTest {

// One line of the disk log "<date> <time> <pid> <level word> <text>".
struct LogLine {
  std::string date, time;  // YYYY-MM-DD, HH:MM:SS
  pid_t pid = 0;
  std::string level;  // Info, Warning, Trace, ...
  std::string text;
};

// A finished run and the pid it ran under (the pid of its log lines).
struct AgentRun : KxaTesting::ProcessResult {
  pid_t pid = -1;
};

class AgentBin {
 public:
  // binSubdir: where the bin directory sits below the scratch root (it may be
  // several components, e.g. "Velmora/agent"); exeName: the link's name.
  explicit AgentBin(const std::string& exeName = "kx_agent", const std::string& binSubdir = "bin");

  const std::string& root() const { return m_root.path(); }  // scratch root
  const std::string& bin() const { return m_bin; }
  const std::string& exe() const { return m_exe; }  // <bin>/<exeName>
  std::string DefaultWorkdir() const { return m_bin + "/work"; }

  // <bin>/<moduleName>.lua
  void WriteModule(const std::string& moduleName, const std::string& luaText) const;
  // <workdir>/kx_agent.ini (workdir, empty for the default, is created).
  void WriteIni(const std::string& text, const std::string& workdir = "") const;
  // Lines of <workdir>/<appName>.log; lines that do not parse are kept with
  // only text set to the whole line.
  std::vector<LogLine> ReadLog(const std::string& appName = "kx_agent",
                               const std::string& workdir = "") const;

  // Runs the program (argv[0] = exe()) to its end. The environment is the
  // caller's without the variables that would steer Lua or OpenSSL from
  // outside, plus options.setEnv.
  AgentRun Run(const std::vector<std::string>& args,
               const KxaTesting::ProcessOptions& options = KxaTesting::ProcessOptions()) const;
  // The same, started and left running.
  std::unique_ptr<KxaTesting::Process> Start(
      const std::vector<std::string>& args,
      const KxaTesting::ProcessOptions& options = KxaTesting::ProcessOptions()) const;
  // Runs the program under another path, such as a relative one or one with
  // ".." in it (resolved in options.workingDirectory), as argv[0].
  static AgentRun RunAs(const std::string& program, const std::vector<std::string>& args,
                        const KxaTesting::ProcessOptions& options = KxaTesting::ProcessOptions());

 private:
  KxaTesting::TempDir m_root;
  std::string m_bin, m_exe;
};

// Lua source of a module whose function `where` ("init", "main" or
// "shutdown") prints one line "name=value" per domain variable: text through
// dom:Get, booleans through dom:GetBool, integers through dom:GetInt (tostring
// of the value, so an unset variable prints "nil"). The function returns 0.
std::string DomDumpModule(const std::vector<std::string>& textNames,
                          const std::vector<std::string>& boolNames = {},
                          const std::vector<std::string>& intNames = {},
                          const std::string& where = "main");

// The "name=value" lines of out (split at the first "="); later lines win.
std::map<std::string, std::string> ParseValues(const std::string& out);

// text with every line end removed. A non-zero status from a Lua chunk writes
// the interpreter's error text and a line end to standard error, so a run
// whose init, main or shutdown merely returns a status leaves a bare "\n".
std::string WithoutLineEnds(const std::string& text);

// How often needle occurs in haystack.
size_t CountOf(const std::string& haystack, const std::string& needle);

// Permission bits (07777) of path, -1 when it cannot be read.
int ModeOf(const std::string& path);

// Text of a process end for failure messages: status or signal, both streams.
std::string Describe(const KxaTesting::ProcessResult& r);

}  // namespace AgentTest
