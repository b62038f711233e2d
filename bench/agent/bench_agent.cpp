// bench_agent: wall time and peak memory of a foreground kx_agent run of a
// trivial application (init, main and shutdown all return 0), side by side with
//   (a) bench_agent_baseline: the same libraries' start-up and one Lua state
//       running the same module and its three functions;
//   (b) the stock lua5.2 interpreter running the same module from its file.
//
//   bench_agent [--rounds N]     N interleaved rounds (default 50)
//
// Each run is a child process; its wall time is taken from fork to wait4 and
// its peak memory is the child's ru_maxrss from wait4. Rounds rotate the order
// of the three programs so none always runs first. Prints the median and p90
// wall time, the median peak RSS and the ratios kx_agent/(a) and kx_agent/(b).
// The goal is kx_agent within 1.5 times of (a).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWarmUpRounds = 3;

const char kTrivialModule[] =
    "-- The trivial application of bench_agent.\n"
    "local M = {}\n"
    "function M.init() return 0 end\n"
    "function M.main() return 0 end\n"
    "function M.shutdown() return 0 end\n"
    "return M\n";

struct Program {
  const char* label;
  std::vector<std::string> argv;  // argv[0] is the path that is executed
  std::vector<double> wallMs;
  std::vector<double> maxRssKiB;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// The scratch directory of the run, removed with everything in it (links are
// removed, not followed) however the run ends.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/bench_agent.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fail(std::string("mkdtemp: ") + strerror(errno));
    m_path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the program in dir; standard output is discarded, standard error
// kept in errFile for the failure report.
void RunOnce(Program& program, const std::string& dir, const std::string& errFile) {
  std::vector<char*> argv;
  for (std::string& a : program.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) Fail(std::string("wait4: ") + strerror(errno));
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(std::string(program.label) + " failed (" +
         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         "):\n" + ReadAll(errFile));
  }
  program.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  program.maxRssKiB.push_back(static_cast<double>(usage.ru_maxrss));  // KiB on Linux
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[rank == 0 ? 0 : rank - 1];
}

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

void Bench(int rounds) {
  const ScratchDir scratch;
  const fs::path& root = scratch.path();
  const fs::path bin = root / "bin";
  const std::string errFile = (root / "stderr.txt").string();
  std::error_code ec;
  fs::create_directory(bin, ec);
  if (ec) Fail("cannot make " + bin.string() + ": " + ec.message());
  // The agent finds its module beside the program it was started as, so the
  // bin directory holds a symbolic link to the built program (argv[0] is not
  // resolved through links) and the module file.
  fs::create_symlink(BENCH_AGENT_PROGRAM, bin / "kx_agent", ec);
  if (ec) Fail("cannot link the program: " + ec.message());
  std::ofstream(bin / "kx_agent.lua") << kTrivialModule;

  const std::string luaChunk = "package.path = [[" + bin.string() +
                               "/?.lua;]] .. package.path\n"
                               "local m = require('kx_agent')\n"
                               "for _, f in ipairs({'init', 'main', 'shutdown'}) do\n"
                               "  local s = tonumber(m[f]()) or 0\n"
                               "  if s ~= 0 then os.exit(s) end\n"
                               "end\n";
  std::vector<Program> programs = {
      {"kx_agent", {(bin / "kx_agent").string()}, {}, {}},
      {"(a) bench_agent_baseline", {BENCH_AGENT_BASELINE, bin.string()}, {}, {}},
      {"(b) lua5.2", {BENCH_AGENT_LUA, "-e", luaChunk}, {}, {}},
  };

  for (int r = 0; r < kWarmUpRounds + rounds; ++r) {
    for (size_t k = 0; k < programs.size(); ++k) {
      Program& p = programs[(k + static_cast<size_t>(r)) % programs.size()];
      RunOnce(p, root.string(), errFile);
    }
    if (r + 1 == kWarmUpRounds) {
      for (Program& p : programs) {
        p.wallMs.clear();
        p.maxRssKiB.clear();
      }
    }
  }

  printf("bench_agent: foreground run of a trivial application, %d interleaved rounds\n", rounds);
  printf("  %-26s %12s %12s %16s\n", "program", "wall median", "wall p90", "max RSS median");
  for (const Program& p : programs) {
    printf("  %-26s %9.2f ms %9.2f ms %12.0f KiB\n", p.label, Median(p.wallMs),
           Percentile(p.wallMs, 0.9), Median(p.maxRssKiB));
  }
  const double agentWall = Median(programs[0].wallMs), agentRss = Median(programs[0].maxRssKiB);
  const double ratioA = agentWall / Median(programs[1].wallMs);
  printf("  kx_agent/(a): wall %.2f (goal <= 1.5: %s), max RSS %.2f\n", ratioA,
         ratioA <= 1.5 ? "met" : "NOT met", agentRss / Median(programs[1].maxRssKiB));
  printf("  kx_agent/(b): wall %.2f, max RSS %.2f\n", agentWall / Median(programs[2].wallMs),
         agentRss / Median(programs[2].maxRssKiB));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && atoi(argv[i + 1]) >= 1) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--rounds N] (N >= 1)\n", argv[0]);
      return 2;
    }
  }
  try {
    Bench(rounds);
  } catch (const std::exception& e) {
    fprintf(stderr, "bench_agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
