// require of 200 modules spread over 10 archives through the domain's loader,
// against Lua's own file searcher loading the same 200 files from a folder.
// Each round uses fresh interpreters, so the loader's time includes reading
// the archive directories; rounds alternate which of the two goes first.
// Prints the median round of each, the median of the per-round ratios against
// the goal (at most 1.0), and the loader's time for a second pass with the
// directories cached.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "kxa/core/dom.h"
#include "kxa/core/lua_interpreter.h"

namespace {

constexpr int kModules = 200;
constexpr int kArchives = 10;
constexpr int kRounds = 25;

std::string ModuleName(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "mod%03d", i);
  return buf;
}

// About 1.5 KB of ordinary Lua per module.
std::string ModuleSource(int i) {
  std::string s = "local M = {}\nlocal id = " + std::to_string(i) + "\n";
  for (int f = 0; f < 12; f++) {
    s += "function M.f" + std::to_string(f) + "(a, b)\n  local t = {a = a, b = b, n = id + " +
         std::to_string(f) + "}\n  if a and b then return t.a + t.b * t.n else return t end\nend\n";
  }
  return s + "return M\n";
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

double RequireAll(KxaCore::CLuaInterpreter& lua) {
  wxStringInputStream in("for i = 0, 199 do require(string.format('mod%03d', i)) end");
  wxMemoryOutputStream out;
  auto start = std::chrono::steady_clock::now();
  int rc = lua.RunScript(in, 0, 0, "bench", out);
  auto end = std::chrono::steady_clock::now();
  if (rc != 0) {
    fprintf(stderr, "require failed: %s\n",
            static_cast<const char*>(lua.GetErrorInfo().utf8_str()));
    exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  wxInitializer init;
  if (!init.IsOk()) return 1;
  std::string root = "/tmp/bench_core_loader_XXXXXX";
  if (!mkdtemp(&root[0])) return 1;
  const std::string folder = root + "/files";
  mkdir(folder.c_str(), 0755);

  std::string zippath;
  for (int a = 0; a < kArchives; a++) {
    const std::string archive = root + "/lib" + std::to_string(a) + ".kxe";
    wxFFileOutputStream file(archive, "wb");
    wxZipOutputStream zip(file);
    for (int i = a; i < kModules; i += kArchives) {
      const std::string src = ModuleSource(i);
      zip.PutNextEntry(ModuleName(i) + ".lua");
      zip.Write(src.data(), src.size());
      std::ofstream(folder + "/" + ModuleName(i) + ".lua") << src;
    }
    zip.Close();
    file.Close();
    zippath += (a ? ";" : "") + archive;
  }

  KxaCore::DomPtr dom(KxaCore::CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.lua.zippath", zippath);
  std::vector<double> loader, warm, files;
  std::vector<double> ratios;
  auto fileRound = [&] {
    KxaCore::CLuaInterpreter lua("bench", KxaCore::CLuaInterpreter::kStandardLibraries);
    lua.SetPackagePaths("", folder + "/?.lua", "");
    files.push_back(RequireAll(lua));
  };
  for (int r = 0; r < kRounds; r++) {
    if (r % 2) fileRound();
    {
      KxaCore::CLuaInterpreter lua("bench", KxaCore::CLuaInterpreter::kStandardLibraries);
      lua.SetPackagePaths("", "", "");
      dom->RegisterLoader(lua.L());
      loader.push_back(RequireAll(lua));
      // Again in the same state, with the archive directories cached.
      wxStringInputStream clear(
          "for k in pairs(package.loaded) do "
          "if k:match('^mod%d+$') then package.loaded[k] = nil end end");
      wxMemoryOutputStream sink;
      lua.RunScript(clear, 0, 0, "clear", sink);
      warm.push_back(RequireAll(lua));
    }
    if (r % 2 == 0) fileRound();
    ratios.push_back(loader.back() / files.back());
  }
  nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);

  const double l = Median(loader), w = Median(warm), f = Median(files);
  printf("require of %d modules, median of %d rounds\n", kModules, kRounds);
  printf("  archive loader (%d archives): %8.3f ms\n", kArchives, l);
  printf("  Lua file searcher (folder):   %8.3f ms\n", f);
  const double ratio = Median(ratios);
  printf("  ratio loader/file searcher:   %8.2f (goal <= 1.0: %s)\n", ratio,
         ratio <= 1.0 ? "met" : "NOT met");
  printf("  loader, directories cached:   %8.3f ms (ratio %.2f)\n", w, w / f);
  return 0;
}
