// bench_agent: wall time and memory of kx_agent, side by side with
//   (a) bench_agent_baseline: the same libraries' start-up and one Lua state
//       running the same module and its three functions;
//   (b) the stock lua5.2 interpreter running the same module from its file.
//
//   bench_agent [--rounds N]     N interleaved rounds (default 50)
//
// Each run is a child process; its wall time is taken from fork to wait4 and
// its peak memory is the child's ru_maxrss from wait4. Rounds rotate the order
// of the programs so none always runs first. Printed, each as the median of
// the per-round ratios against its goal:
//   - a foreground run of a trivial application (init, main and shutdown all
//     return 0) against (a): goal at most 1.2;
//   - what an extension folder of 2,000 archives (each with its ".version"
//     file) adds to that run (the run with "-e ext" less the run without)
//     against a plain loop that lists the folder, opens and fstats each
//     archive and reads its version file: goal at most 1.3;
// and, for an idle agent (an application whose main blocks), the private
// memory (Private_Dirty of /proc/PID/smaps_rollup, goal at most 1.5 MiB) and
// the resident set against (a)'s peak (goal at most 1.05).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <sstream>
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

constexpr int kExtensionArchives = 2000;

bool WriteFile(const fs::path& path, const char* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The extension folder: kExtensionArchives empty archives (a bare end
// record), each with its version file naming this release.
void MakeExtensionFolder(const fs::path& folder) {
  static const char kEmptyZip[22] = {'P', 'K', 5, 6};
  const char kVersion[] = "name: bench\nversion: 11.0.0-2580\n";
  if (mkdir(folder.c_str(), 0755) != 0) Fail("cannot make " + folder.string());
  for (int i = 0; i < kExtensionArchives; ++i) {
    char name[32];
    snprintf(name, sizeof name, "ext%05d.kxe", i);
    if (!WriteFile(folder / name, kEmptyZip, sizeof kEmptyZip) ||
        !WriteFile(folder / (std::string(name) + ".version"), kVersion, sizeof kVersion - 1))
      Fail("cannot write the extension folder");
    chmod((folder / name).c_str(), 0644);
  }
}

// The plain loop of the extension comparison: list the folder, keep the
// "*.kxe" names in order, open and fstat each archive and read its version
// file. Returns the number of archives whose version line was read.
size_t PlainExtensionLoop(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  const int dirFd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (e->d_name[0] != '.' && n > 4 && strcmp(e->d_name + n - 4, ".kxe") == 0)
      names.push_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  size_t read = 0;
  for (const std::string& name : names) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    close(fd);
    const int vfd = openat(dirFd, (name + ".version").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (vfd < 0) continue;
    char buf[4096];
    const ssize_t got = ::read(vfd, buf, sizeof buf - 1);
    close(vfd);
    if (got > 0 && memmem(buf, static_cast<size_t>(got), "version:", 8)) ++read;
  }
  closedir(d);
  return read;
}

// "Key:   N kB" of /proc/PID/smaps_rollup, in KiB; -1 when missing.
double SmapsField(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return atof(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct IdleMemory {
  double privateDirtyKiB, rssKiB;
};

// Starts the agent in bin with an application whose main prints "IDLE" and
// then blocks reading its standard input, reads its memory once idle, and
// ends it with SIGINT (a foreground run ends at once).
IdleMemory MeasureIdleAgent(const fs::path& bin, const std::string& dir) {
  // The page cache of a freshly linked program is dirty until it is written
  // back, and its mapped pages would count as the agent's private memory.
  sync();
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) Fail("pipe");
  const std::string exe = (bin / "kx_idle").string();
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const int err = open("/dev/null", O_WRONLY);
    if (err >= 0) dup2(err, STDERR_FILENO);
    close(in[1]);
    close(out[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string seen;
  char buf[256];
  while (seen.find("IDLE\n") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  // Let the main thread settle in its event loop.
  usleep(100 * 1000);
  IdleMemory m{SmapsField(pid, "Private_Dirty"), SmapsField(pid, "Rss")};
  kill(pid, SIGINT);
  close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (seen.find("IDLE\n") == std::string::npos) Fail("the idle agent did not start:\n" + seen);
  return m;
}

void Bench(int rounds) {
  const ScratchDir scratch;
  const fs::path& root = scratch.path();
  const fs::path bin = root / "bin";
  const std::string errFile = (root / "stderr.txt").string();
  std::error_code ec;
  fs::create_directory(bin, ec);
  if (ec) Fail("cannot make " + bin.string() + ": " + ec.message());
  // The agent finds its module beside the program it was started as, so the
  // bin directory holds symbolic links to the built program (argv[0] is not
  // resolved through links) and the modules: kx_agent, the trivial
  // application, and kx_idle, whose main blocks.
  fs::create_symlink(BENCH_AGENT_PROGRAM, bin / "kx_agent", ec);
  if (!ec) fs::create_symlink(BENCH_AGENT_PROGRAM, bin / "kx_idle", ec);
  if (ec) Fail("cannot link the program: " + ec.message());
  std::ofstream(bin / "kx_agent.lua") << kTrivialModule;
  std::ofstream(bin / "kx_idle.lua") << "return { main = function() io.write('IDLE\\n') io.flush()"
                                        " io.read() return 0 end }\n";
  const fs::path ext = bin / "ext";
  MakeExtensionFolder(ext);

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
      {"kx_agent -e ext", {(bin / "kx_agent").string(), "-e", "ext"}, {}, {}},
  };
  std::vector<double> loopMs;

  for (int r = 0; r < kWarmUpRounds + rounds; ++r) {
    const size_t slots = programs.size() + 1;  // the plain loop takes a turn too
    for (size_t k = 0; k < slots; ++k) {
      const size_t which = (k + static_cast<size_t>(r)) % slots;
      if (which == programs.size()) {
        const auto start = std::chrono::steady_clock::now();
        const size_t read = PlainExtensionLoop(ext);
        loopMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (read != static_cast<size_t>(kExtensionArchives))
          Fail("the plain loop read too few version files");
      } else {
        RunOnce(programs[which], root.string(), errFile);
      }
    }
    if (r + 1 == kWarmUpRounds) {
      for (Program& p : programs) {
        p.wallMs.clear();
        p.maxRssKiB.clear();
      }
      loopMs.clear();
    }
  }

  std::vector<double> startRatio, extRatio;
  for (size_t i = 0; i < loopMs.size(); ++i) {
    startRatio.push_back(programs[0].wallMs[i] / programs[1].wallMs[i]);
    extRatio.push_back((programs[3].wallMs[i] - programs[0].wallMs[i]) / loopMs[i]);
  }

  printf("bench_agent: foreground runs, %d interleaved rounds\n", rounds);
  printf("  %-26s %12s %12s %16s\n", "program", "wall median", "wall p90", "max RSS median");
  for (const Program& p : programs) {
    printf("  %-26s %9.2f ms %9.2f ms %12.0f KiB\n", p.label, Median(p.wallMs),
           Percentile(p.wallMs, 0.9), Median(p.maxRssKiB));
  }
  printf("  %-26s %9.2f ms %9.2f ms\n", "plain extension loop", Median(loopMs),
         Percentile(loopMs, 0.9));
  const double agentRss = Median(programs[0].maxRssKiB), baseRss = Median(programs[1].maxRssKiB);
  const double ratioA = Median(startRatio);
  printf("  kx_agent/(a): wall %.2f (goal <= 1.2: %s), max RSS %.2f\n", ratioA,
         ratioA <= 1.2 ? "met" : "NOT met", agentRss / baseRss);
  printf("  kx_agent/(b): wall %.2f, max RSS %.2f\n",
         Median(programs[0].wallMs) / Median(programs[2].wallMs),
         agentRss / Median(programs[2].maxRssKiB));
  const double ratioExt = Median(extRatio);
  printf(
      "  extension folder of %d archives, (run with -e - run without)/plain loop: %.2f (goal <= "
      "1.3: %s)\n",
      kExtensionArchives, ratioExt, ratioExt <= 1.3 ? "met" : "NOT met");

  std::vector<double> dirty, rss;
  for (int i = 0; i < 5; ++i) {
    const IdleMemory m = MeasureIdleAgent(bin, root.string());
    dirty.push_back(m.privateDirtyKiB);
    rss.push_back(m.rssKiB);
  }
  const double dirtyMiB = Median(dirty) / 1024, rssRatio = Median(rss) / baseRss;
  printf(
      "  idle agent: Private_Dirty %.2f MiB (goal <= 1.5: %s), RSS %.0f KiB = %.2f of (a)'s peak "
      "(goal <= 1.05: %s)\n",
      dirtyMiB, dirtyMiB <= 1.5 ? "met" : "NOT met", Median(rss), rssRatio,
      rssRatio <= 1.05 ? "met" : "NOT met");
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
