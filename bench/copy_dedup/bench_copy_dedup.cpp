// bench_copy_dedup - query_copy_file on a fresh copy (copy and meta present, record
// fresh) against a plain loop doing the same file operations without hashing: open
// and close the copy, open the meta file, read 12 bytes, close it. Both run side by
// side in alternating rounds; the best round of each is reported with their ratio.
// Goal: the query reaches at least 0.8 of the plain loop's rate.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "copy_dedup.h"

namespace {

constexpr int kRounds = 15;
constexpr int kIterations = 50000;

using Clock = std::chrono::steady_clock;

double Rate(Clock::time_point start, Clock::time_point end) {
  return kIterations / std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/bench_copy_dedup_XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ + "/";
  const unsigned char hash1[20] = {0x12, 0x34};
  const unsigned char hash2[20] = {0x56, 0x78};
  const char* label = "benchmark-label";
  char name[46];
  std::uint64_t size = sizeof name;

  // First query writes the meta file; then the copy appears and the record is fresh.
  query_copy_file(dir.c_str(), hash1, hash2, 1, label, 60, &size, name);
  const std::string copy = dir + name + ".qtn";
  const std::string meta = dir + name + ".meta";
  {
    std::FILE* f = std::fopen(copy.c_str(), "wb");
    if (f) std::fclose(f);
  }
  if (query_copy_file(dir.c_str(), hash1, hash2, 1, label, 60, &size, name) != COPY_DEDUP_FRESH) {
    std::fprintf(stderr, "set-up failed: the copy is not fresh\n");
    return 1;
  }

  double best_query = 0, best_plain = 0;
  std::uint64_t sink = 0;
  bool all_fresh = true;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kIterations; ++i) {
      all_fresh &=
          query_copy_file(dir.c_str(), hash1, hash2, 1, label, 60, &size, name) == COPY_DEDUP_FRESH;
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kIterations; ++i) {
      // The plain loop builds its paths each time too, as a caller would.
      const std::string c = dir + name + ".qtn";
      const std::string m = dir + name + ".meta";
      int fd = ::open(c.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      unsigned char record[12];
      fd = ::open(m.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        sink += static_cast<std::uint64_t>(::read(fd, record, sizeof record));
        ::close(fd);
      }
    }
    auto t2 = Clock::now();
    best_query = std::max(best_query, Rate(t0, t1));
    best_plain = std::max(best_plain, Rate(t1, t2));
  }

  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
  if (!all_fresh || sink == 0) {
    std::fprintf(stderr, "a query did not find the copy fresh\n");
    return 1;
  }
  const double ratio = best_query / best_plain;
  std::printf("query_copy_file (fresh copy): %10.0f queries/s\n", best_query);
  std::printf("plain file operations loop:   %10.0f loops/s\n", best_plain);
  std::printf("ratio: %.3f (goal >= 0.8: %s)\n", ratio, ratio >= 0.8 ? "met" : "NOT met");
  return 0;
}
