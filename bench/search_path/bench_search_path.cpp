// bench_search_path - the expansion of one extension-folder entry
// ("<folder>/*.kxe") over 2,000 archives, each with its ".version" file:
// listing, normalising, the trust and readability checks and the release
// check of every archive. Against it, a plain loop over the same folder:
// readdir, keep the names ending in ".kxe", sort them, and for each open its
// ".version" file, read it and parse its "version:" line. Both run in
// alternating rounds; the best round of each is reported with their ratio.
// Goal: the expansion takes at most twice the plain loop's time.
// "bench_search_path --profile" runs only the expansion, for a profiler.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/init.h>

#include "kxa/apps/kxa/archives/entries.h"
#include "kxa/apps/kxa/archives/listing.h"
#include "kxa/apps/kxa/archives/version_file.h"
#include "kxa/core/release.h"

namespace {

constexpr int kArchives = 2000;
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

// The end record of an empty ZIP archive: a complete, valid archive.
const char kEmptyZip[22] = {'P', 'K', 5, 6};

bool WriteFile(const std::string& path, const char* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// checked: also the two checks the expansion makes of every archive, a
// readability check (access) and the owner and mode check (stat).
size_t PlainLoop(const std::string& folder, bool checked = false) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  while (const dirent* e = readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (e->d_name[0] != '.' && n > 4 && std::strcmp(e->d_name + n - 4, ".kxe") == 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  size_t admitted = 0;
  for (const std::string& name : names) {
    if (checked) {
      const std::string archive = folder + "/" + name;
      struct stat st;
      if (access(archive.c_str(), R_OK) != 0 || stat(archive.c_str(), &st) != 0 ||
          (st.st_mode & 022))
        continue;
    }
    const std::string path = folder + "/" + name + ".version";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) continue;
    buf[got] = '\0';
    const char* line = std::strncmp(buf, "version:", 8) == 0 ? buf : std::strstr(buf, "\nversion:");
    if (!line) continue;
    if (*line == '\n') ++line;
    int major, minor, patch, build;
    if (std::sscanf(line + 8, "%d.%d.%d-%d", &major, &minor, &patch, &build) == 4 &&
        major == KXA_RELEASE_MAJOR && minor == KXA_RELEASE_MINOR && patch == KXA_RELEASE_PATCH)
      ++admitted;
  }
  return admitted;
}

}  // namespace

int main(int argc, char** argv) {
  const bool profile = argc > 1 && std::strcmp(argv[1], "--profile") == 0;
  wxInitializer init;
  if (!init.IsOk()) {
    std::fprintf(stderr, "wxWidgets did not start\n");
    return 1;
  }
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/bench_search_path_XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = templ + "/ext";
  std::filesystem::create_directory(folder);
  char version[64];
  const int versionLength =
      std::snprintf(version, sizeof version, "name: bench\nversion: %d.%d.%d-%d\n",
                    KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR, KXA_RELEASE_PATCH, KXA_RELEASE_BUILD);
  for (int i = 0; i < kArchives; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/ext%05d.kxe", i);
    if (!WriteFile(folder + name, kEmptyZip, sizeof kEmptyZip) ||
        !WriteFile(folder + name + ".version", version, versionLength)) {
      std::perror("writing the folder");
      return 1;
    }
    chmod((folder + name).c_str(), 0644);
  }

  const wxString entry = wxString::FromUTF8(folder + "/*.kxe");
  const wxString bin = wxString::FromUTF8(templ);
  auto versionOk = [](const wxString& archive) {
    return ExtensionReleaseMatches(archive, KXA_RELEASE_MAJOR, KXA_RELEASE_MINOR,
                                   KXA_RELEASE_PATCH);
  };

  // Where the time goes: the listing alone, and the expansion without the
  // release check (listing, readability and trust checks).
  auto admitAll = [](const wxString&) { return true; };
  const wxString folderName = wxString::FromUTF8(folder);
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  if (profile) {
    size_t admitted = 0;
    for (int round = 0; round < 50 * kRounds; ++round)
      admitted += ExpandArchiveEntries(entry, bin, versionOk, "Appl").size();
    std::filesystem::remove_all(templ);
    return admitted == size_t(50 * kRounds) * kArchives ? 0 : 1;
  }
  double bestExpand = 1e30, bestPlain = 1e30, bestListing = 1e30, bestNoRelease = 1e30,
         bestChecked = 1e30;
  size_t expanded = 0, plain = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Clock::now();
    expanded = ExpandArchiveEntries(entry, bin, versionOk, "Appl").size();
    const auto t1 = Clock::now();
    plain = PlainLoop(folder);
    const auto t2 = Clock::now();
    ListMatchingFiles(folderName, "*.kxe");
    const auto t3 = Clock::now();
    ExpandArchiveEntries(entry, bin, admitAll, "Appl");
    const auto t4 = Clock::now();
    PlainLoop(folder, true);
    const auto t5 = Clock::now();
    bestExpand = std::min(bestExpand, ms(t0, t1));
    bestPlain = std::min(bestPlain, ms(t1, t2));
    bestListing = std::min(bestListing, ms(t2, t3));
    bestNoRelease = std::min(bestNoRelease, ms(t3, t4));
    bestChecked = std::min(bestChecked, ms(t4, t5));
  }
  std::filesystem::remove_all(templ);

  if (expanded != static_cast<size_t>(kArchives) || plain != static_cast<size_t>(kArchives)) {
    std::fprintf(stderr, "admitted %zu by the expansion and %zu by the plain loop, expected %d\n",
                 expanded, plain, kArchives);
    return 1;
  }
  const double ratio = bestExpand / bestPlain;
  std::printf("search path expansion, %d archives: %.2f ms (best of %d)\n", kArchives, bestExpand,
              kRounds);
  std::printf("plain list-and-read loop:           %.2f ms\n", bestPlain);
  std::printf(
      "  of the expansion: listing %.2f ms, + readability and trust checks %.2f ms,"
      " + release checks %.2f ms\n",
      bestListing, bestNoRelease - bestListing, bestExpand - bestNoRelease);
  std::printf("ratio %.2f (goal: at most 2.00) %s\n", ratio, ratio <= 2.0 ? "met" : "MISSED");
  std::printf("plain loop with the same two checks: %.2f ms (ratio %.2f)\n", bestChecked,
              bestExpand / bestChecked);
  return 0;
}
