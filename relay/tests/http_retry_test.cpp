// Trying a fetch again: which failures are tried again, how a part resumes
// between tries, and the Retry-After rule (waits recorded, not slept).
#include <chrono>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_lab_fixture.h"
#include "http_retry.h"

namespace vurrelay_test {
namespace {

using std::chrono::milliseconds;
using vurrelay::FetchFileWithRetries;
using vurrelay::HttpClient;
using vurrelay::HttpResult;
using vurrelay::HttpRetryPolicy;

// Replaces the policy's sleep with a recorder, so tests can check the exact waits without spending
// the time.
class HttpRetryTest : public HttpLab {
 protected:
  HttpRetryPolicy Policy() {
    HttpRetryPolicy policy;
    // Counts the first attempt too, so this allows a single retry.
    policy.tries = 2;
    policy.backoff = milliseconds(300);
    // The lambda holds this, so a policy must not be used after the fixture that made it.
    policy.sleep = [this](milliseconds wait) { m_waits.push_back(wait); };
    return policy;
  }
  std::vector<milliseconds> m_waits;
};

TEST_F(HttpRetryTest, TriesAgainOnlyWhatMayGetBetter) {
  struct Case {
    std::string path;  // on the quirk server
    VURRELAY_Status expected;
    std::vector<milliseconds> waits;
    // Counts every request the server sees, the first one included.
    size_t requests;
  };
  // In busy and unavailable paths the first number is the Retry-After in seconds, the second how
  // many requests are refused before the file is sent. So busy/1/5 still refuses the second and
  // last try, after a single wait of 1000 ms. A 500 brings no Retry-After and gets the 300 ms
  // backoff.
  const Case cases[] = {
      // Retry-After of 1 s is waited for once, then the fetch succeeds.
      {"busy/1/1/a.bin", VURRELAY_STATUS_SUCCESS, {milliseconds(1000)}, 2},
      {"unavailable/1/1/a.bin", VURRELAY_STATUS_SUCCESS, {milliseconds(1000)}, 2},
      // A second Retry-After is not waited for: the caller fails over.
      {"busy/1/5/a.bin", VURRELAY_STATUS_SOURCE_BUSY, {milliseconds(1000)}, 2},
      // Nor one over a minute.
      {"busy/61/1/a.bin", VURRELAY_STATUS_SOURCE_BUSY, {}, 1},
      {"status/500/a.bin", VURRELAY_STATUS_HTTP_ERROR, {milliseconds(300)}, 2},
      {"status/404/a.bin", VURRELAY_STATUS_HTTP_ERROR, {}, 1},
      {"status/403/a.bin", VURRELAY_STATUS_HTTP_ERROR, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The recorder belongs to the fixture, so waits of the case before would otherwise count here.
    m_waits.clear();
    HttpClient client(Settings());
    const int part = OpenPart();
    ASSERT_GE(part, 0);
    const HttpResult result =
        FetchFileWithRetries(&client, m_lab->QuirkUrl(c.path), part, Policy(), {});
    EXPECT_EQ(result.status, c.expected) << result.error;
    EXPECT_EQ(m_waits, c.waits);
    // QuirkRequests returns once enough requests are logged but drops none beyond that, so the
    // comparison also catches a try too many. Each case has its own path, which keeps their counts
    // apart.
    EXPECT_EQ(QuirkRequests("/" + c.path, c.requests).size(), c.requests);
    if (c.expected > 0) {
      EXPECT_TRUE(Part() == m_source);
    }
  }
}

TEST_F(HttpRetryTest, EachTryResumesThePart) {
  HttpClient client(Settings());
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  HttpRetryPolicy policy = Policy();
  // Every try gets 1000 bytes further before it is cut, so three tries leave 3000. Progress does
  // not earn extra tries, and the backoff doubles from 300 to 600 ms.
  policy.tries = 3;
  const HttpResult result =
      FetchFileWithRetries(&client, m_lab->QuirkUrl("cut/1000/a.bin"), part, policy, {});
  EXPECT_EQ(result.status, VURRELAY_STATUS_TRANSFER_FAILED);
  EXPECT_EQ(m_waits, (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  EXPECT_TRUE(Part() == m_source.substr(0, 3000));
  const auto requests = QuirkRequests("/cut/1000/a.bin", 3);
  ASSERT_EQ(requests.size(), 3u);
  // The first try starts with an empty part and sends no range; each later one asks from the
  // length reached so far.
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=1000-");
  EXPECT_EQ(requests[2].range, "bytes=2000-");
}

TEST_F(HttpRetryTest, AStallIsTriedAgainFromWhereItStopped) {
  vurrelay::HttpSettings settings = Settings();
  settings.stallTimeout = 1;
  HttpClient client(settings);
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  const HttpResult result =
      FetchFileWithRetries(&client, m_lab->QuirkUrl("stallafter/5000/a.bin"), part, Policy(), {});
  EXPECT_EQ(result.status, VURRELAY_STATUS_STALLED);
  // Two tries of 5000 bytes each: the second continues at offset 5000 and stalls again at 10000.
  EXPECT_TRUE(Part() == m_source.substr(0, 10000));
  const auto requests = QuirkRequests("/stallafter/5000/a.bin", 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=5000-");
}

TEST_F(HttpRetryTest, RefusalsOfTrustAndProxyAreNotTriedAgain) {
  struct Case {
    const char* name;
    std::string url;
    bool proxy;
    VURRELAY_Status expected;
  };
  // Another try would meet the same certificate or the same password, so each of these must end at
  // the first refusal.
  const Case cases[] = {
      {"unknown CA", "https://localhost:" + std::to_string(m_lab->HttpsUnknownCaPort()) + "/a.bin",
       false, VURRELAY_STATUS_UNTRUSTED_CERTIFICATE},
      {"wrong host", "https://localhost:" + std::to_string(m_lab->HttpsWrongHostPort()) + "/a.bin",
       false, VURRELAY_STATUS_HOST_MISMATCH},
      {"proxy password", m_lab->HttpUrl("a.bin"), true, VURRELAY_STATUS_PROXY_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_waits.clear();
    vurrelay::HttpSettings settings = Settings();
    if (c.proxy) {
      settings.proxy.host = "127.0.0.1";
      settings.proxy.port = static_cast<uint16_t>(m_lab->HttpProxyPort());
      settings.proxy.user = m_lab->HttpProxyUser();
      settings.proxy.password = "not-the-password";
    }
    HttpClient client(settings);
    const int part = OpenPart();
    ASSERT_GE(part, 0);
    const HttpResult result = FetchFileWithRetries(&client, c.url, part, Policy(), {});
    EXPECT_EQ(result.status, c.expected) << result.error;
    // A retry would have recorded its wait first, so an empty list means a single try.
    EXPECT_TRUE(m_waits.empty());
  }
}

TEST_F(HttpRetryTest, CancelDuringAWaitEndsIt) {
  HttpClient client(Settings());
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  // Policy() is not used here, as its recorder would return at once and leave no wait to
  // interrupt.
  HttpRetryPolicy policy;  // really sleeps, in slices that ask progress
  const auto start = std::chrono::steady_clock::now();
  const HttpResult result = FetchFileWithRetries(&client, m_lab->QuirkUrl("busy/30/1/a.bin"), part,
                                                 policy, [](uint64_t, int64_t) { return false; });
  EXPECT_EQ(result.status, VURRELAY_STATUS_CANCELLED);
  // The server asks for 30 s, so an end within 10 s shows that this wait was not sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vurrelay_test
