// A check pass over 32 services whose probes return at once, beside creating and joining
// 32 plain threads: the pass should cost little more than its threads (goal: 1.5 times).
#include "healthcheck.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

// The host side: no line is logged and, all services staying healthy, no event is sent.
extern "C" {
unsigned int tavd_log_mask = 0;
void* tavd_event_alloc(int) { return std::calloc(1, 64); }
int send_tavd_event_async(void*) { return 0; }
void tavd_event_release(void* event) { std::free(event); }
void tavd_event_free_hc_cat_common(void* payload) {
  auto* p = static_cast<tavd_hc_cat_common_event*>(payload);
  if (p) std::free(p->message);
  std::free(p);
}
}

namespace {

constexpr int kServices = 32;

void* HealthyProbe(void* serviceField) {
  auto* record = reinterpret_cast<hc_srv_data_t*>(static_cast<char*>(serviceField) -
                                                  offsetof(hc_srv_data_t, service));
  record->healthy = true;
  return nullptr;
}

void* Nothing(void*) { return nullptr; }

// Runs the benchmark in a temporary working directory, where the state file goes.
class TempCwd {
 public:
  TempCwd() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hc_bench.XXXXXX").string();
    if (mkdtemp(&tmpl[0]) != nullptr && getcwd(m_old, sizeof m_old) != nullptr &&
        chdir(tmpl.c_str()) == 0)
      m_dir = tmpl;
  }
  ~TempCwd() {
    if (m_dir.empty()) return;
    if (chdir(m_old) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
    }
  }
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

 private:
  char m_old[4096] = {};
  std::string m_dir;
};

void BM_CheckPass32(benchmark::State& state) {
  TempCwd cwd;
  auto engine = std::make_unique<HCEngine>();
  std::vector<hc_srv_data_t> records(kServices);
  for (int i = 0; i < kServices; ++i) {
    engine->InitHCSrvData(0, static_cast<uint32_t>(i), &records[i], HealthyProbe, nullptr);
    engine->RegisterSrv(&records[i]);
  }
  engine->DoHealthCheck();  // unknown -> connected once; later passes change nothing
  for (auto _ : state) engine->DoHealthCheck();
  state.SetItemsProcessed(state.iterations() * kServices);
}

void BM_Plain32Threads(benchmark::State& state) {
  pthread_t threads[kServices];
  for (auto _ : state) {
    for (auto& t : threads) pthread_create(&t, nullptr, Nothing, nullptr);
    for (auto& t : threads) pthread_join(t, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kServices);
}

}  // namespace

BENCHMARK(BM_CheckPass32)->UseRealTime();
BENCHMARK(BM_Plain32Threads)->UseRealTime();

BENCHMARK_MAIN();
