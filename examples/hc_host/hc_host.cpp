// hc_host: a small host of libtavd_healthcheck. Every TCP endpoint on the command line
// becomes a service of category 0 whose probe connects with a timeout; the host asks for
// a check every few seconds and prints the connection events and fail-open changes.
// Each endpoint also has a monitor object: failed probes count towards fail-open mode,
// and while a service is in that mode each cycle asks for a recovery check.
//
//   hc_host [-i SECONDS] [-n CHECKS] [-t TIMEOUT_MS] [-v] HOST:PORT...
#include "healthcheck.h"
#include "host_events.h"
#include "tcp_probe.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMaxServices = 32;  // one bit each in the category and fail-open masks

struct Service {
  TcpEndpoint endpoint;
  hc_srv_data_t record;
  HCMonitorThread monitor;
  bool failOpenShown = false;
};

// Read-only once the engine starts; the probe and check routines only get a service
// number or nothing, so they find their endpoint here.
std::vector<std::unique_ptr<Service>> g_services;
int g_timeoutMs = 2000;

void* ProbeThread(void* serviceField) {
  auto* record = reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(serviceField) -
                                                  offsetof(hc_srv_data_t, service));
  Service& service = *g_services.at(record->service);
  const std::string error = ProbeTcp(service.endpoint, g_timeoutMs);
  std::free(record->errorString);
  record->errorString = error.empty() ? nullptr : strdup(error.c_str());
  record->healthy = error.empty();
  if (!error.empty()) service.monitor.IncreaseFailureCount();
  return nullptr;
}

template <size_t I>
bool RecoveryCheck() {
  return I < g_services.size() && ProbeTcp(g_services[I]->endpoint, g_timeoutMs).empty();
}

template <size_t... I>
constexpr std::array<bool (*)(), sizeof...(I)> MakeChecks(std::index_sequence<I...>) {
  return {{&RecoveryCheck<I>...}};
}
constexpr auto kChecks = MakeChecks(std::make_index_sequence<kMaxServices>());

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [-i SECONDS] [-n CHECKS] [-t TIMEOUT_MS] [-v] HOST:PORT...\n"
               "  -i  seconds between checks (default 5)\n"
               "  -n  number of checks, then exit (default 0: until SIGINT/SIGTERM)\n"
               "  -t  connect timeout of a probe in milliseconds (default 2000)\n"
               "  -v  also show the library's debug lines\n",
               argv0);
}

bool ParsePositive(const char* text, long max, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  out = v;
  return true;
}

void ReportFailOpenChanges() {
  for (auto& s : g_services) {
    const bool on = s->monitor.IsFailOpened();
    if (on != s->failOpenShown) {
      std::printf("fail-open %s: %s\n", on ? "ON" : "OFF", s->endpoint.text.c_str());
      s->failOpenShown = on;
    }
    if (on) s->monitor.SendSignal();
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long interval = 5, checks = 0, timeout = 2000;
  bool verbose = false;
  int opt;
  while ((opt = getopt(argc, argv, "i:n:t:vh")) != -1) {
    bool ok = true;
    switch (opt) {
      case 'i':
        ok = ParsePositive(optarg, 86400, interval) && interval > 0;
        break;
      case 'n':
        ok = ParsePositive(optarg, 1000000, checks);
        break;
      case 't':
        ok = ParsePositive(optarg, 600000, timeout) && timeout > 0;
        break;
      case 'v':
        verbose = true;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      Usage(argv[0]);
      return 2;
    }
  }
  const int count = argc - optind;
  if (count <= 0 || static_cast<size_t>(count) > kMaxServices) {
    Usage(argv[0]);
    return 2;
  }
  g_timeoutMs = static_cast<int>(timeout);
  // Failed sends, thread starts, connection events and fail-open changes; -v adds debug.
  tavd_log_mask = (1u << 2) | (1u << 3) | (1u << 5) | (verbose ? (1u << 7) : 0u);

  HCEngine& engine = Singleton<HCEngine>::GetInstance();
  for (int i = 0; i < count; ++i) {
    auto service = std::make_unique<Service>();
    if (!ParseEndpoint(argv[optind + i], service->endpoint)) {
      std::fprintf(stderr, "%s: not HOST:PORT\n", argv[optind + i]);
      return 2;
    }
    g_services.push_back(std::move(service));
  }
  for (size_t i = 0; i < g_services.size(); ++i) {
    Service& s = *g_services[i];
    engine.InitHCSrvData(0, static_cast<uint32_t>(i), &s.record, ProbeThread, nullptr);
    engine.RegisterSrv(&s.record);
    s.monitor.m_service = static_cast<uint32_t>(i);
    s.monitor.m_name = s.endpoint.text;
    s.monitor.m_check = kChecks[i];
  }

  // The signals are taken synchronously by the main thread; every other thread,
  // started below, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  for (auto& s : g_services) s->monitor.ThreadStart();
  const int rc = InitHCEngine();
  if (rc != 0) {
    std::fprintf(stderr, "InitHCEngine: %s\n", std::strerror(rc));
    return 1;
  }
  std::printf("checking %d service(s) every %ld s\n", count, interval);
  std::fflush(stdout);

  for (long done = 0; checks == 0 || done < checks; ++done) {
    DoHealthCheck();
    const timespec wait{static_cast<time_t>(interval), 0};
    const bool stop = sigtimedwait(&stopSignals, nullptr, &wait) > 0;
    DeliverQueuedEvents(stdout);
    ReportFailOpenChanges();
    if (stop) break;
  }

  FiniHCEngine();
  for (auto& s : g_services) s->monitor.ThreadStop();
  DeliverQueuedEvents(stdout);
  for (auto& s : g_services) std::free(s->record.errorString);
  return 0;
}
