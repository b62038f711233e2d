// bench_relay_http: throughput of the relay's HTTP transport against curl.
//
//   bench_relay_http                        50 files of 4 MiB, 5 interleaved rounds
//   bench_relay_http --files N --mib M --rounds R
//
// Both fetch every file from one local nginx over plain HTTP, one after the
// other over one reused connection, and write it to a file: the transport
// through one HttpClient in this process, curl as one process with one
// "-o FILE URL" pair per file (no --parallel). Reports each round and the
// median of the ratio transport / curl (above 1: the transport is faster).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "testing/net_lab.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Name(int i) {
  char name[32];
  snprintf(name, sizeof name, "file_%03d.bin", i);
  return name;
}

double FetchWithTransport(const KxaTesting::NetLab& lab, const std::string& out, int files) {
  vurrelay::HttpClient client{vurrelay::HttpSettings()};
  const auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    const std::string path = out + "/" + Name(i);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(path.c_str());
      std::exit(1);
    }
    const vurrelay::HttpResult result = client.FetchToFile(lab.HttpUrl(Name(i)), fd, 0);
    close(fd);
    if (result.status <= 0) {
      fprintf(stderr, "transport: %s failed: %s\n", Name(i).c_str(), result.error.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double FetchWithCurl(const KxaTesting::NetLab& lab, const std::string& out, int files) {
  std::vector<std::string> args = {"-q", "--silent", "--show-error", "--fail", "--noproxy", "*"};
  for (int i = 0; i < files; ++i) {
    args.push_back("-o");
    args.push_back(out + "/" + Name(i));
    args.push_back(lab.HttpUrl(Name(i)));
  }
  KxaTesting::ProcessOptions options;
  options.timeoutMs = 300000;
  const auto start = Clock::now();
  KxaTesting::Process curl(BENCH_CURL, args, options);
  const KxaTesting::ProcessResult result = curl.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.exited || result.exitCode != 0) {
    fprintf(stderr, "curl failed: %s\n", result.err.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 50, mib = 4, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--mib") == 0) mib = std::atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (files <= 0 || mib <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: bench_relay_http [--files N] [--mib M] [--rounds R]\n");
    return 2;
  }
  const KxaTesting::TempDir root("bench_relay_http_root");
  const KxaTesting::TempDir out("bench_relay_http_out");
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < files; ++i)
    if (!KxaTesting::WriteFile(root / Name(i), data)) return 1;
  const KxaTesting::NetLab lab(root.path());

  const double bytes = static_cast<double>(files) * static_cast<double>(data.size());
  std::vector<double> ratios;
  printf("%d files of %d MiB from nginx over http, one connection each way\n", files, mib);
  for (int round = 0; round < rounds; ++round) {
    // Interleaved, and in turn first, so neither gains from the other's warm caches.
    double transport = 0, curl = 0;
    if (round % 2 == 0) {
      transport = FetchWithTransport(lab, out.path(), files);
      curl = FetchWithCurl(lab, out.path(), files);
    } else {
      curl = FetchWithCurl(lab, out.path(), files);
      transport = FetchWithTransport(lab, out.path(), files);
    }
    ratios.push_back(curl / transport);
    printf("round %d: transport %.0f MiB/s, curl %.0f MiB/s, ratio %.3f\n", round + 1,
           bytes / transport / (1 << 20), bytes / curl / (1 << 20), curl / transport);
  }
  std::sort(ratios.begin(), ratios.end());
  printf("median ratio transport/curl: %.3f (goal: at least 0.9)\n", ratios[ratios.size() / 2]);
  return 0;
}
