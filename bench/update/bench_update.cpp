// bench_update: throughput of update.everything against cp, and a leak check.
//
//   bench_update                 50 packages of 4 MiB: everything vs cp, 11
//                                interleaved rounds; the median of the
//                                per-round throughput ratios against the goal
//   bench_update --listed 1      the same with size and SHA-256 listed in the
//                                catalogue (the relay checks each copy)
//   bench_update --list N        N update.list calls on a small source (for
//                                LeakSanitizer in an address-sanitizer build)
//   bench_update --packages N --mib M --rounds R   other sizes
//
// The relay does not force package data to disk, so cp is not followed by an
// fsync either.
//
// The module is loaded with require from the build tree, into a Lua state of
// this process, as the agent loads it.
#include <sys/stat.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string TempDir() {
  char dir[] = "/tmp/bench_update.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    std::exit(1);
  }
  return dir;
}

// The SHA-256 of a file, in hexadecimal.
std::string Digest(const std::string& path) {
  std::string out;
  FILE* pipe = popen(("sha256sum " + Quote(path)).c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  char text[65] = {};
  if (fscanf(pipe, "%64s", text) == 1) out = text;
  if (pclose(pipe) != 0 || out.size() != 64) std::exit(1);
  return out;
}

// A source folder with `count` packages of `bytes` bytes each (with size and
// digest in the catalogue when listed).
void MakeSource(const std::string& dir, int count, long bytes, bool listed = false) {
  std::string catalog = "product 1 100 -1 -1 -1 -1 1 0 0 0\n";
  if (!Run("mkdir -p " + Quote(dir))) std::exit(1);
  for (int i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof name, "package_%03d.zip", i);
    const std::string command = std::string(UPDATE_PYTHON) + " " + Quote(UPDATE_MAKE_ZIP) + " " +
                                Quote(dir + "/" + name) + " data.bin @" + std::to_string(bytes);
    if (!Run(command)) std::exit(1);
    catalog += "component 3 " + std::to_string(1000 + i) + " -1 -1 -1 -1 " + std::to_string(i + 1) +
               " 0 0 0 " + name;
    struct stat st {};
    if (listed && stat((dir + "/" + name).c_str(), &st) != 0) std::exit(1);
    if (listed) catalog += " " + std::to_string(st.st_size) + " " + Digest(dir + "/" + name);
    catalog += "\n";
  }
  FILE* f = fopen((dir + "/catalog.txt").c_str(), "w");
  if (f == nullptr) std::exit(1);
  fputs(catalog.c_str(), f);
  fclose(f);
}

lua_State* NewStateWithModule() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const std::string script = std::string("package.cpath = '") + UPDATE_MODULE_DIR +
                             "/?.so;' .. package.cpath\nupdate = require('update')";
  if (luaL_dostring(L, script.c_str()) != LUA_OK) {
    fprintf(stderr, "cannot load update.so: %s\n", lua_tostring(L, -1));
    std::exit(1);
  }
  return L;
}

// Runs a Lua chunk returning (list, code, text); true when code is 1.
bool RunOperation(lua_State* L, const std::string& chunk) {
  if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    lua_settop(L, 0);
    return false;
  }
  const bool ok = lua_tointeger(L, 2) == 1;
  if (!ok) fprintf(stderr, "operation failed: %s\n", lua_tostring(L, 3));
  lua_settop(L, 0);
  return ok;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Throughput(int packages, long mib, int rounds, bool listed) {
  const std::string root = TempDir();
  const std::string source = root + "/source";
  const long bytes = mib * 1024 * 1024;
  MakeSource(source, packages, bytes, listed);
  // Warm the page cache so both sides read the same cached sources.
  Run("cat " + Quote(source) + "/*.zip > /dev/null");
  lua_State* L = NewStateWithModule();

  const double total = static_cast<double>(packages) * static_cast<double>(bytes) / 1048576.0;
  std::vector<double> relay(rounds), cp(rounds), ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string repo = root + "/repo" + std::to_string(round);
    const std::string copy = root + "/cp" + std::to_string(round);
    // Interleaved: each side goes first in every other round.
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        const auto start = std::chrono::steady_clock::now();
        if (!RunOperation(L, "return update.everything(" + std::string("[[") + repo +
                                 "]], 'c1t100', [[" + source + "]], {ur = true})"))
          return 1;
        relay[round] = Seconds(start);
      } else {
        const auto start = std::chrono::steady_clock::now();
        if (!Run("mkdir -p " + Quote(copy) + " && cp " + Quote(source) + "/*.zip " + Quote(copy)))
          return 1;
        cp[round] = Seconds(start);
      }
    }
    ratios.push_back(cp[round] / relay[round]);
    // Written back before the next round, so that neither side pays for the other.
    Run("rm -rf " + Quote(repo) + " " + Quote(copy) + " && sync");
  }
  lua_close(L);
  Run("rm -rf " + Quote(root));

  printf("%-8s %12s %12s %12s\n", "round", "everything", "cp", "ratio");
  for (int i = 0; i < rounds; ++i)
    printf("%-8d %9.1f MB/s %7.1f MB/s %11.2f\n", i + 1, total / relay[i], total / cp[i],
           ratios[i]);
  const double ratio = Median(ratios);
  printf(
      "median: everything %.1f MB/s, cp %.1f MB/s; everything/cp throughput %.2f "
      "(median of %d rounds, %d x %ld MiB%s), goal >= 0.95: %s\n",
      total / Median(relay), total / Median(cp), ratio, rounds, packages, mib,
      listed ? ", listed" : "", ratio >= 0.95 ? "met" : "NOT met");
  return 0;
}

int ListCalls(int calls) {
  const std::string root = TempDir();
  const std::string source = root + "/source";
  MakeSource(source, 3, 1024);
  lua_State* L = NewStateWithModule();
  const std::string chunk =
      "local repo, source, n = ...\n"
      "for i = 1, n do\n"
      "  local list, code = update.list(repo, 'c1t100', source,\n"
      "    {progress = function() end, maxmerge = 2, file_type_blacklist = 'x'})\n"
      "  assert(code == 1 and list[4], 'list failed')\n"
      "  assert(not pcall(update.list, repo, {'c1t100', 5}, source))\n"
      "  assert(not pcall(update.list, repo, 'c1t100',\n"
      "    {{url = source, proxy = {password = 'secret'}}}, {ur = 1}))\n"
      "end\n";
  auto start = std::chrono::steady_clock::now();
  if (luaL_loadstring(L, chunk.c_str()) != LUA_OK) return 1;
  lua_pushstring(L, (root + "/repo").c_str());
  lua_pushstring(L, source.c_str());
  lua_pushinteger(L, calls);
  if (lua_pcall(L, 3, 0, 0) != LUA_OK) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1));
    return 1;
  }
  printf("%d list calls (each with two failing calls) in %.2f s\n", calls, Seconds(start));
  lua_close(L);
  Run("rm -rf " + Quote(root));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int packages = 50, rounds = 11, listCalls = 0, listed = 0;
  long mib = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--packages") == 0)
      packages = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--mib") == 0)
      mib = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0)
      rounds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--list") == 0)
      listCalls = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--listed") == 0)
      listed = atoi(argv[i + 1]);
  }
  if (listCalls > 0) return ListCalls(listCalls);
  return Throughput(packages, mib, std::max(1, rounds), listed != 0);
}
