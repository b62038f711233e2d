// The bandwidth limit over a network fetch: the average over 20 MiB within
// 10 % of the limit, and no one-second window over 1.5 times it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "http_lab_fixture.h"

namespace vurrelay_test {
namespace {

using Clock = std::chrono::steady_clock;
using HttpBandwidthTest = HttpLab;

TEST_F(HttpBandwidthTest, KeepsTheAverageAndEverySecondWithinTheLimit) {
  constexpr uint64_t kBig = 20u << 20;
  // At 8 MiB/s the 20 MiB take about 2.5 s, so the 10 % bounds below accept roughly 2.27 to 2.78
  // s.
  constexpr int64_t kRate = 8 << 20;
  ASSERT_TRUE(KxaTesting::WriteFile(m_scratch / "root/big.bin", PatternBytes(kBig, 3)));
  vurrelay::HttpSettings settings = Settings();
  settings.bytesPerSecond = kRate;
  vurrelay::HttpClient client(settings);
  const int part = OpenPart();
  ASSERT_GE(part, 0);

  std::vector<std::pair<Clock::time_point, uint64_t>> samples;
  const auto start = Clock::now();
  // This zero sample opens the first window at the very start, so an initial burst counts too. It
  // also means samples.back() exists even if progress is never called.
  samples.emplace_back(start, 0);
  const vurrelay::HttpResult result =
      client.FetchToFile(m_lab->HttpUrl("big.bin"), part, 0, [&](uint64_t done, int64_t) {
        samples.emplace_back(Clock::now(), done);
        return true;
      });
  const auto end = Clock::now();
  ASSERT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
  ASSERT_EQ(samples.back().second, kBig);

  const double seconds = std::chrono::duration<double>(end - start).count();
  const double average = static_cast<double>(kBig) / seconds;
  EXPECT_GT(average, 0.9 * kRate) << seconds << " s";
  EXPECT_LT(average, 1.1 * kRate) << seconds << " s";

  // Bytes that arrived in each window of one second starting at a sample.
  uint64_t worst = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    // The counts are running totals, so a window's bytes are the total at its last sample less the
    // total at sample i. Window i reaches to the last sample at most one second later. Near the
    // end it covers less time, which can only make its count smaller.
    size_t j = i;
    while (j + 1 < samples.size() &&
           samples[j + 1].first - samples[i].first <= std::chrono::seconds(1))
      ++j;
    worst = std::max(worst, samples[j].second - samples[i].second);
  }
  EXPECT_LE(static_cast<double>(worst), 1.5 * kRate);
  std::printf("average %.3f of the limit, busiest second %.3f of it\n", average / kRate,
              static_cast<double>(worst) / kRate);
}

}  // namespace
}  // namespace vurrelay_test
