// bench_relay_http: throughput of the relay's HTTP transport, and of the relay
// copying from a network source, against curl.
//
//   bench_relay_http                        50 files of 4 MiB, 5 interleaved rounds
//   bench_relay_http --files N --mib M --rounds R
//
// All fetch every file from one local nginx over plain HTTP, one after the
// other over one reused connection, and write it to a file: the transport
// through one HttpClient in this process; the relay (VURRELAY_Duplicate) as
// the packages of a source signed by vurrelay-publish, each checked against
// its SHA-256 and renamed into a fresh repository, with the default
// httpslevel; curl as one process with one "-o FILE URL" pair per file (no
// --parallel). Reports each round and the medians of the ratios transport /
// curl and relay / curl (above 1: faster than curl).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_client.h"
#include "testing/net_lab.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "vurrelay.h"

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

// Runs a helper program; exits when it fails.
void Run(const std::string& program, const std::vector<std::string>& args) {
  KxaTesting::ProcessOptions options;
  options.timeoutMs = 120000;
  KxaTesting::Process process(program, args, options);
  const KxaTesting::ProcessResult result = process.Wait();
  if (!result.exited || result.exitCode != 0) {
    fprintf(stderr, "%s failed: %s\n", program.c_str(), result.err.c_str());
    std::exit(1);
  }
}

// Makes root a source of one product whose components are the files, signed
// with a new key that config/keys trusts; sets VURRELAY_CONFIG_DIR to config.
void PublishSource(const std::string& root, const std::string& config, int files) {
  std::string catalogue = "product 1 100 -1 -1 -1 -1 1 0 0 0\n";
  for (int i = 0; i < files; ++i)
    catalogue +=
        "component 3 " + std::to_string(1000 + i) + " -1 -1 -1 -1 1 0 0 0 " + Name(i) + "\n";
  if (!KxaTesting::WriteFile(root + "/catalog.txt", catalogue)) std::exit(1);
  const std::string key = config + "/../publisher.key";
  Run(BENCH_OPENSSL, {"genpkey", "-algorithm", "ed25519", "-out", key});
  if (mkdir((config + "/keys").c_str(), 0755) != 0) std::exit(1);
  Run(BENCH_OPENSSL, {"pkey", "-in", key, "-pubout", "-out", config + "/keys/publisher.pem"});
  chmod(config.c_str(), 0755);
  chmod((config + "/keys/publisher.pem").c_str(), 0644);
  Run(BENCH_PUBLISH, {root, key});
  setenv("VURRELAY_CONFIG_DIR", config.c_str(), 1);
}

double CopyWithRelay(const KxaTesting::NetLab& lab, const std::string& repository) {
  Run("/bin/rm", {"-rf", repository});
  VURRELAY_Context context = nullptr;
  const std::wstring path(repository.begin(), repository.end());
  if (VURRELAY_CreateContext(&context, path.c_str()) <= 0) std::exit(1);
  const std::string url = lab.HttpUrl("");
  std::wstring wide(url.begin(), url.end());
  VURRELAY_Source source{};
  source.url = &wide[0];
  VURRELAY_Product request{};
  request.entity = VURRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
  VURRELAY_Information* information = nullptr;
  const auto start = Clock::now();
  const VURRELAY_Status status = VURRELAY_Duplicate(context, &request, 1, &source, 1, &information);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  VURRELAY_DestroyData(information);
  VURRELAY_DestroyContext(context);
  if (status <= 0) {
    fprintf(stderr, "relay: the copy failed with status %d\n", status);
    std::exit(1);
  }
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int files = 50, mib = 4, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--files") == 0)
      files = std::atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--mib") == 0)
      mib = std::atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[i + 1]);
  }
  if (files <= 0 || mib <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: bench_relay_http [--files N] [--mib M] [--rounds R]\n");
    return 2;
  }
  const KxaTesting::TempDir root("bench_relay_http_root");
  const KxaTesting::TempDir out("bench_relay_http_out");
  const KxaTesting::TempDir work("bench_relay_http_work");
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < files; ++i)
    if (!KxaTesting::WriteFile(root / Name(i), data)) return 1;
  if (mkdir((work / "config").c_str(), 0755) != 0) return 1;
  PublishSource(root.path(), work / "config", files);
  const KxaTesting::NetLab lab(root.path());

  const double bytes = static_cast<double>(files) * static_cast<double>(data.size());
  std::vector<double> ratios, relayRatios;
  printf("%d files of %d MiB from nginx over http, one connection each way\n", files, mib);
  for (int round = 0; round < rounds; ++round) {
    // Interleaved, and in turn first, so neither gains from the other's warm caches.
    double transport = 0, curl = 0, relay = 0;
    if (round % 2 == 0) {
      transport = FetchWithTransport(lab, out.path(), files);
      relay = CopyWithRelay(lab, work / "repo");
      curl = FetchWithCurl(lab, out.path(), files);
    } else {
      curl = FetchWithCurl(lab, out.path(), files);
      relay = CopyWithRelay(lab, work / "repo");
      transport = FetchWithTransport(lab, out.path(), files);
    }
    ratios.push_back(curl / transport);
    relayRatios.push_back(curl / relay);
    printf("round %d: transport %.0f MiB/s, relay %.0f MiB/s, curl %.0f MiB/s, ratios %.3f %.3f\n",
           round + 1, bytes / transport / (1 << 20), bytes / relay / (1 << 20),
           bytes / curl / (1 << 20), curl / transport, curl / relay);
  }
  printf("median ratio transport/curl: %.3f (goal: at least 0.9)\n", Median(ratios));
  printf("median ratio relay/curl: %.3f (goal: at least 0.9)\n", Median(relayRatios));
  return 0;
}
