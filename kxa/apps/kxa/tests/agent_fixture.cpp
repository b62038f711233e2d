/*
 * Sets up a scratch bin directory with a link to the agent, runs the program there and turns what
 * it leaves behind into values a test can compare. Modules and ini files have to be written before
 * the run that should see them, and the log is read from the working directory afterwards. Each
 * start goes through Prepared, so blocking and background runs get the same environment.
 * DomDumpModule and ParseValues are two ends of one format: the generated Lua prints "name=value"
 * lines, and the parser maps them back.
 */
#include "agent_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace AgentTest {
namespace {

// Variables of the test's own environment that would change what the agent
// does: Lua's search paths and start-up chunk, OpenSSL's engine directory.
const char* const kSteeringVariables[] = {"LUA_INIT",       "LUA_INIT_5_2", "LUA_PATH",
                                          "LUA_PATH_5_2",   "LUA_CPATH",    "LUA_CPATH_5_2",
                                          "OPENSSL_ENGINES"};

// Works on its own copy of the options. A steering variable the caller put in setEnv is left
// alone, so a test can still set LUA_PATH on purpose; the others are removed from the child's
// environment.
KxaTesting::ProcessOptions Prepared(KxaTesting::ProcessOptions options) {
  for (const char* name : kSteeringVariables)
    if (!options.setEnv.count(name)) options.unsetEnv.push_back(name);
  KxaTesting::AddSanitizerOptions(options);
  return options;
}

AgentRun RunToEnd(const std::string& program, const std::vector<std::string>& args,
                  const KxaTesting::ProcessOptions& options) {
  KxaTesting::Process process(program, args, Prepared(options));
  AgentRun run;
  run.pid = process.pid();
  // Assigns only the ProcessResult base of run, so the pid stored above stays.
  static_cast<KxaTesting::ProcessResult&>(run) = process.Wait();
  return run;
}

// May leave out partly filled when it returns false, so a caller has to reset it before using it.
bool ParseLogLine(const std::string& line, LogLine& out) {
  // "YYYY-MM-DD HH:MM:SS <pid> <level> <text>"
  std::istringstream in(line);
  std::string pid;
  if (!(in >> out.date >> out.time >> pid >> out.level)) return false;
  if (out.date.size() != 10 || out.date[4] != '-' || out.date[7] != '-') return false;
  if (out.time.size() != 8 || out.time[2] != ':' || out.time[5] != ':') return false;
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  out.pid = static_cast<pid_t>(std::stol(pid));
  // Extraction with >> skips any run of blanks, so the head is rebuilt with single spaces and
  // compared: a line with a leading or doubled space is refused. For "2026-01-01 00:00:00 1
  // Message padding" the head is 29 characters long and the text starts at offset 30.
  const std::string head = out.date + " " + out.time + " " + pid + " " + out.level;
  if (line.compare(0, head.size(), head) != 0) return false;
  out.text = line.size() > head.size() ? line.substr(head.size() + 1) : "";
  return true;
}

}  // namespace

AgentBin::AgentBin(const std::string& exeName, const std::string& binSubdir)
    : m_root("agent_test") {
  m_bin = m_root.path() + "/" + binSubdir;
  std::filesystem::create_directories(m_bin);
  m_exe = m_bin + "/" + exeName;
  // A link stores its target as text, and a relative one would be resolved from m_bin, so
  // KXA_AGENT_EXE has to be an absolute path.
  if (symlink(KXA_AGENT_EXE, m_exe.c_str()) != 0) throw std::runtime_error("symlink " + m_exe);
}

void AgentBin::WriteModule(const std::string& moduleName, const std::string& luaText) const {
  if (!KxaTesting::WriteFile(m_bin + "/" + moduleName + ".lua", luaText))
    throw std::runtime_error("cannot write module " + moduleName);
}

void AgentBin::WriteIni(const std::string& text, const std::string& workdir) const {
  const std::string dir = workdir.empty() ? DefaultWorkdir() : workdir;
  std::filesystem::create_directories(dir);
  // The file name is fixed, whatever name the link was given.
  if (!KxaTesting::WriteFile(dir + "/kx_agent.ini", text))
    throw std::runtime_error("cannot write ini in " + dir);
}

std::vector<LogLine> AgentBin::ReadLog(const std::string& appName,
                                       const std::string& workdir) const {
  const std::string dir = workdir.empty() ? DefaultWorkdir() : workdir;
  std::istringstream in(KxaTesting::ReadFile(dir + "/" + appName + ".log"));
  std::vector<LogLine> lines;
  for (std::string line; std::getline(in, line);) {
    LogLine parsed;
    if (!ParseLogLine(line, parsed)) {
      // Drops fields read before the parse failed; an empty date is how tests recognise a broken
      // line.
      parsed = LogLine();
      parsed.text = line;
    }
    lines.push_back(parsed);
  }
  return lines;
}

AgentRun AgentBin::Run(const std::vector<std::string>& args,
                       const KxaTesting::ProcessOptions& options) const {
  return RunToEnd(m_exe, args, options);
}

std::unique_ptr<KxaTesting::Process> AgentBin::Start(
    const std::vector<std::string>& args, const KxaTesting::ProcessOptions& options) const {
  return std::make_unique<KxaTesting::Process>(m_exe, args, Prepared(options));
}

AgentRun AgentBin::RunAs(const std::string& program, const std::vector<std::string>& args,
                         const KxaTesting::ProcessOptions& options) {
  return RunToEnd(program, args, options);
}

std::string DomDumpModule(const std::vector<std::string>& textNames,
                          const std::vector<std::string>& boolNames,
                          const std::vector<std::string>& intNames, const std::string& where) {
  std::ostringstream lua;
  // show receives the getter as a plain function and passes dom itself, which equals dom:Get(k).
  lua << "local M = {}\n"
         "local function show(getter, k) print(k .. '=' .. tostring(getter(dom, k))) end\n"
         "function M."
      << where << "()\n";
  // Names travel as long-bracket strings of level 2; none of ours holds "]==]".
  for (const auto& n : textNames) lua << "  show(dom.Get, [==[" << n << "]==])\n";
  for (const auto& n : boolNames) lua << "  show(dom.GetBool, [==[" << n << "]==])\n";
  for (const auto& n : intNames) lua << "  show(dom.GetInt, [==[" << n << "]==])\n";
  lua << "  return 0\nend\nreturn M\n";
  return lua.str();
}

std::map<std::string, std::string> ParseValues(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    // "a=b=c" gives a the value "b=c", "a=" gives an empty value, and "=x" is skipped.
    if (eq != std::string::npos && eq > 0) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string WithoutLineEnds(const std::string& text) {
  std::string out;
  for (char ch : text)
    if (ch != '\n') out += ch;
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". An empty needle gives 0;
// without that test the search would find it at the same place forever.
size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); !needle.empty() && at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

int ModeOf(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link reports its target's mode.
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string Describe(const KxaTesting::ProcessResult& r) {
  std::ostringstream d;
  if (r.timedOut) d << "timed out; ";
  if (r.exited) d << "exit status " << r.exitCode;
  if (r.signaled) d << "killed by signal " << r.signal;
  d << "\n--- stdout ---\n" << r.out << "--- stderr ---\n" << r.err << "---";
  return d.str();
}

}  // namespace AgentTest
