// The transport against real servers: nginx over HTTP and HTTPS, tinyproxy,
// microsocks and the lab's own server for cuts, stalls and refusals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_client.h"
#include "http_lab_fixture.h"

namespace vurrelay_test {
namespace {

using vurrelay::HttpClient;
using vurrelay::HttpProxy;
using vurrelay::HttpResult;
using vurrelay::HttpSettings;
using Clock = std::chrono::steady_clock;

using HttpClientTest = HttpLab;

// One client serves both schemes and both kinds of target, so each fetch after the first also
// shows that the one before left the client usable.
TEST_F(HttpClientTest, FetchesOverHttpAndHttpsIntoMemoryAndFile) {
  HttpClient client(Settings());
  for (const std::string& url : {m_lab->HttpUrl("a.bin"), m_lab->HttpsUrl("a.bin")}) {
    SCOPED_TRACE(url);
    std::string body;
    // The limit equals the body's size exactly, 307207 bytes, and still passes: the limit is
    // inclusive. MemoryFetchRefusesABodyOverItsLimit checks the other side with one byte less.
    HttpResult result = client.FetchToMemory(url, kSize, &body);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_TRUE(body == m_source);

    // OpenPart cuts a.part to nothing, so the HTTPS round cannot pass on bytes left by the HTTP
    // round.
    const int part = OpenPart();
    ASSERT_GE(part, 0);
    result = client.FetchToFile(url, part, 0);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    EXPECT_EQ(result.total, static_cast<int64_t>(kSize));
    EXPECT_FALSE(result.restarted);
    EXPECT_TRUE(Part() == m_source);
  }
}

// Only a source's own proxy record is used: one the environment names (here a
// port that refuses everything) is not.
TEST_F(HttpClientTest, IgnoresProxiesOfTheEnvironment) {
  // Nothing listens on this port, so a fetch sent through it could not succeed.
  // DeadPortFailsToConnect shows what such a proxy leads to when it is set in the settings.
  const std::string dead = "http://127.0.0.1:" + std::to_string(m_lab->DeadPort());
  // Set before the client is made, so that reading the environment in the constructor would show
  // as well as reading it during a fetch.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ASSERT_EQ(setenv(name, dead.c_str(), 1), 0);
  HttpClient client(Settings());
  for (const std::string& url : {m_lab->HttpUrl("b.bin"), m_lab->HttpsUrl("b.bin")}) {
    SCOPED_TRACE(url);
    std::string body;
    const HttpResult result = client.FetchToMemory(url, kSize, &body);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
  }
  // The environment belongs to the whole process, so these names would otherwise reach the tests
  // that run after this one.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
}

TEST_F(HttpClientTest, MemoryFetchRefusesABodyOverItsLimit) {
  HttpClient client(Settings());
  std::string body;
  // The capture has to start before the fetch, as the diagnostic line is written while the fetch
  // runs.
  StderrCapture captured;
  const HttpResult result = client.FetchToMemory(m_lab->HttpUrl("a.bin"), kSize - 1, &body);
  EXPECT_EQ(result.status, VURRELAY_STATUS_TRANSFER_FAILED);
  // A cut connection ends in the same TRANSFER_FAILED, so overLimit is what tells this refusal
  // from it.
  EXPECT_TRUE(result.overLimit);
  // None of the bytes that came before the limit was passed may be left for a caller to take as
  // the body.
  EXPECT_TRUE(body.empty());
  EXPECT_NE(captured.Stop().find("vurrelay: http://127.0.0.1:"), std::string::npos);
}

// Proxy records as a source carries them: each kind, for http:// and https://.
struct ProxyCase {
  const char* name;
  // HttpProxy::kHttp or HttpProxy::kSocks5, copied as it is into the proxy settings.
  int type;
  // Picks the scheme of the source's URL, not of the proxy. Through an HTTP proxy it decides
  // between a plain GET and a CONNECT tunnel.
  bool https;
};

// Turns a ProxyCase into what a fetch needs: Through gives the client settings with the proxy
// filled in, and Url the source's address in the scheme of the case.
class HttpProxyTest : public HttpLab {
 protected:
  // Starts from Settings(), so the lab's CA and the short timeouts still hold behind a proxy. With
  // rightPassword false only the password differs; host, port and user stay right, so a refusal
  // can come from nothing else.
  HttpSettings Through(const ProxyCase& kind, bool rightPassword) const {
    HttpSettings settings = Settings();
    settings.proxy.type = kind.type;
    settings.proxy.host = "127.0.0.1";
    if (kind.type == HttpProxy::kHttp) {
      settings.proxy.port = static_cast<uint16_t>(m_lab->HttpProxyPort());
      settings.proxy.user = m_lab->HttpProxyUser();
      settings.proxy.password = rightPassword ? m_lab->HttpProxyPassword() : kWrongPassword;
    } else {
      settings.proxy.port = static_cast<uint16_t>(m_lab->SocksPort());
      settings.proxy.user = m_lab->SocksUser();
      settings.proxy.password = rightPassword ? m_lab->SocksPassword() : kWrongPassword;
    }
    return settings;
  }
  std::string Url(const ProxyCase& kind, const std::string& path) const {
    return kind.https ? m_lab->HttpsUrl(path) : m_lab->HttpUrl(path);
  }
  // Unusual enough not to turn up in an error text by chance, so finding it there means that the
  // password was printed.
  static constexpr const char* kWrongPassword = "Wr0ng-Pa55word-7f3a";
};

// ADeadSourceBehindSocksFailsToConnect picks the third entry by its index, so a change of order
// here changes what that test covers.
const ProxyCase kProxies[] = {
    {"http proxy, plain GET", HttpProxy::kHttp, false},
    {"http proxy, CONNECT", HttpProxy::kHttp, true},
    {"socks5, http", HttpProxy::kSocks5, false},
    {"socks5, https", HttpProxy::kSocks5, true},
};

TEST_F(HttpProxyTest, CarriesTheFetchWithItsCredentials) {
  for (const ProxyCase& kind : kProxies) {
    SCOPED_TRACE(kind.name);
    HttpClient client(Through(kind, true));
    std::string body;
    const HttpResult result = client.FetchToMemory(Url(kind, "a.bin"), kSize, &body);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    EXPECT_TRUE(body == m_source);
  }
}

// The refusal comes in different forms: an HTTP status for a plain GET, a failed CONNECT, or a
// failed SOCKS5 login. All of them have to end as PROXY_FAILED; in particular the proxy's own HTTP
// status must not be reported as an HTTP_ERROR of the source.
TEST_F(HttpProxyTest, WrongPasswordIsRefusedAndNeverShown) {
  for (const ProxyCase& kind : kProxies) {
    SCOPED_TRACE(kind.name);
    HttpClient client(Through(kind, false));
    std::string body;
    StderrCapture captured;
    const HttpResult result = client.FetchToMemory(Url(kind, "a.bin"), kSize, &body);
    const std::string diagnostics = captured.Stop();
    EXPECT_EQ(result.status, VURRELAY_STATUS_PROXY_FAILED) << result.error;
    // Without this check the search for the password below would also pass if nothing had been
    // captured at all.
    EXPECT_NE(diagnostics.find("vurrelay: "), std::string::npos);
    EXPECT_EQ(diagnostics.find(kWrongPassword), std::string::npos) << diagnostics;
    EXPECT_EQ(result.error.find(kWrongPassword), std::string::npos) << result.error;
  }
}

TEST_F(HttpProxyTest, RightPasswordStaysOutOfAFailureLine) {
  for (const ProxyCase& kind : kProxies) {
    SCOPED_TRACE(kind.name);
    // Kept in a variable because its password, which depends on the kind of proxy, is searched for
    // in the output below.
    const HttpSettings settings = Through(kind, true);
    HttpClient client(settings);
    std::string body;
    StderrCapture captured;
    // The proxy accepts the login and the source then answers 404. That forces a diagnostic line
    // while the right password is in use, and the failure has to count as the source's HTTP_ERROR,
    // not as the proxy's.
    const HttpResult result = client.FetchToMemory(Url(kind, "missing.bin"), kSize, &body);
    const std::string diagnostics = captured.Stop();
    EXPECT_EQ(result.status, VURRELAY_STATUS_HTTP_ERROR) << result.error;
    EXPECT_EQ(result.httpStatus, 404);
    EXPECT_NE(diagnostics.find("HTTP 404"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(settings.proxy.password), std::string::npos) << diagnostics;
  }
}

TEST_F(HttpClientTest, CertificateChecksRefuseUnlessTheirBitIsCleared) {
  struct Case {
    const char* name;
    int port;
    // A set of bits, all four set in 15. Clearing 4 gives 11 and turns the peer check off;
    // clearing 8 gives 7 and turns the name check off.
    int64_t level;
    // False takes the lab's CA out of the settings, so even the good certificate has no known
    // issuer.
    bool extraCa;
    VURRELAY_Status expected;
  };
  // Each refusal is paired with the same server and only the matching bit cleared, which must let
  // the fetch through. The last case shows that the bits are independent: with the peer check off
  // an unknown issuer is accepted, yet a wrong name is still refused.
  const Case cases[] = {
      {"good certificate", m_lab->HttpsPort(), 15, true, VURRELAY_STATUS_SUCCESS},
      {"good certificate, lab CA not trusted", m_lab->HttpsPort(), 15, false,
       VURRELAY_STATUS_UNTRUSTED_CERTIFICATE},
      {"unknown CA", m_lab->HttpsUnknownCaPort(), 15, true, VURRELAY_STATUS_UNTRUSTED_CERTIFICATE},
      {"unknown CA, peer check off", m_lab->HttpsUnknownCaPort(), 15 & ~4, true,
       VURRELAY_STATUS_SUCCESS},
      {"wrong host", m_lab->HttpsWrongHostPort(), 15, true, VURRELAY_STATUS_HOST_MISMATCH},
      {"wrong host, name check off", m_lab->HttpsWrongHostPort(), 15 & ~8, true,
       VURRELAY_STATUS_SUCCESS},
      {"wrong host, unknown to the system, peer check off", m_lab->HttpsWrongHostPort(), 15 & ~4,
       false, VURRELAY_STATUS_HOST_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSettings settings = Settings();
    settings.httpsLevel = c.level;
    if (!c.extraCa) settings.extraCertificates.clear();
    HttpClient client(settings);
    std::string body;
    // The host in the URL is what the name check compares with the certificate, so it is spelled
    // localhost here and only the port chooses the certificate.
    const HttpResult result = client.FetchToMemory(
        "https://localhost:" + std::to_string(c.port) + "/a.bin", kSize, &body);
    EXPECT_EQ(result.status, c.expected) << result.error;
    // Relies on success being the positive status among those expected here. The body must equal
    // the source when the fetch succeeds and must not when it is refused.
    EXPECT_EQ(body == m_source, c.expected > 0);
  }
}

// A part cut after n bytes continues where it stopped: nginx is asked for the
// rest only, and sends only that.
TEST_F(HttpClientTest, ResumesACutPartWithTheRestOnly) {
  // The edges and one point between: nothing held, a single byte held, and a single byte missing.
  // With 123457 bytes held, 183750 of the 307207 remain to be fetched.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{123457}, kSize - 1}) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    const std::string name = "cut" + std::to_string(cut) + ".part";
    const int part = OpenPart(name);
    ASSERT_GE(part, 0);
    HttpClient client(Settings());
    HttpResult result =
        client.FetchToFile(m_lab->QuirkUrl("cut/" + std::to_string(cut) + "/a.bin"), part, 0);
    EXPECT_EQ(result.status, VURRELAY_STATUS_TRANSFER_FAILED) << result.error;
    // The resume below appends to these bytes, so it proves something only if the part holds
    // exactly the first cut bytes of the source.
    ASSERT_TRUE(Part(name) == m_source.substr(0, cut));

    // The query does not change which file nginx sends, but gives this request a path of its own
    // in the log. The log has the leading slash and HttpUrl takes the path without it, hence the
    // substr.
    const std::string path = "/a.bin?resume=" + std::to_string(cut);
    result = client.FetchToFile(m_lab->HttpUrl(path.substr(1)), part, cut);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    // received counts the bytes of this call alone, while size is the length of the whole part,
    // with the bytes held before.
    EXPECT_EQ(result.received, kSize - cut);
    EXPECT_EQ(result.size, kSize);
    EXPECT_FALSE(result.restarted);
    EXPECT_TRUE(Part(name) == m_source);
    const auto requests = NginxRequests(path, 1);
    ASSERT_EQ(requests.size(), 1u);
    // With nothing held no Range header is sent at all, and the logged range is empty. With one
    // byte held it is "bytes=1-", as offsets in a range count from zero.
    EXPECT_EQ(requests[0].range, cut > 0 ? "bytes=" + std::to_string(cut) + "-" : "");
    // The server's own count confirms that the rest alone crossed the wire, which a correct part
    // file could not show by itself.
    EXPECT_EQ(requests[0].bytes, static_cast<long long>(kSize - cut));
  }
}

TEST_F(HttpClientTest, AWholeAnswerToARangeStartsThePartAgain) {
  // Bytes that are not the source's, shorter and longer than it: appending to
  // them, or writing over them without cutting the rest, would show.
  for (const size_t held : {size_t{1000}, kSize + 1000}) {
    SCOPED_TRACE(held);
    const int part = OpenPart();
    ASSERT_GE(part, 0);
    // The second argument differs from the one used for m_source, so the stale bytes differ from
    // the source's.
    const std::string stale = PatternBytes(held, 9);
    // The write also leaves the descriptor's position at held, so the client cannot count on
    // finding it at zero when it starts again.
    ASSERT_EQ(write(part, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    HttpClient client(Settings());
    const HttpResult result = client.FetchToFile(m_lab->QuirkUrl("norange/a.bin"), part, held);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    // A server that honours the range answers 206; a 200 carries the whole file from its first
    // byte.
    EXPECT_EQ(result.httpStatus, 200);
    EXPECT_TRUE(result.restarted);
    // The final size is the source's, not held + kSize. For the longer part, 308207 bytes, this
    // also needs the last 1000 to be cut off.
    EXPECT_EQ(result.size, kSize);
    EXPECT_TRUE(Part() == m_source);
  }
}

TEST_F(HttpClientTest, AFullPartGets416AndStaysAsItIs) {
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  ASSERT_EQ(write(part, m_source.data(), m_source.size()), static_cast<ssize_t>(m_source.size()));
  HttpClient client(Settings());
  // The last byte of the source is at offset kSize - 1, so a range that starts at kSize holds
  // nothing and is answered with 416.
  const HttpResult result = client.FetchToFile(m_lab->HttpUrl("a.bin"), part, kSize);
  EXPECT_EQ(result.status, VURRELAY_STATUS_HTTP_ERROR);
  EXPECT_EQ(result.httpStatus, 416);
  // Although the status is an error, total gives the source's full size. A caller can compare it
  // with what it holds and see that the part is complete.
  EXPECT_EQ(result.total, static_cast<int64_t>(kSize));
  EXPECT_TRUE(Part() == m_source);
}

TEST_F(HttpClientTest, ErrorAnswersLeaveThePartAlone) {
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  // All the cases below share these 500 bytes, since none of them may change the part. A single
  // error body written to it would fail that case and the ones after it.
  ASSERT_EQ(write(part, m_source.data(), 500), 500);
  HttpClient client(Settings());
  struct Case {
    std::string path;
    long http;
    VURRELAY_Status expected;
  };
  const Case cases[] = {
      {"status/404/a.bin", 404, VURRELAY_STATUS_HTTP_ERROR},
      {"status/500/a.bin", 500, VURRELAY_STATUS_HTTP_ERROR},
      {"status/302/a.bin", 302, VURRELAY_STATUS_HTTP_ERROR},  // redirects are not followed
      {"busy/5/1/a.bin", 429, VURRELAY_STATUS_SOURCE_BUSY},
      {"unavailable/7/1/a.bin", 503, VURRELAY_STATUS_SOURCE_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResult result = client.FetchToFile(m_lab->QuirkUrl(c.path), part, 500);
    EXPECT_EQ(result.status, c.expected) << result.error;
    EXPECT_EQ(result.httpStatus, c.http);
    if (c.http == 429 || c.http == 503) {
      // The delay that the server asked for is passed on to the caller; FetchToFile itself does
      // not wait it out.
      EXPECT_GT(result.retryAfter, 0);
    }
    EXPECT_TRUE(Part() == m_source.substr(0, 500));
  }
}

TEST_F(HttpClientTest, RefusesOtherSchemes) {
  HttpClient client(Settings());
  // The gopher URL points at the port where nginx listens, so a client that tried it would get a
  // connection. INVALID_ARGUMENT for all three means that the scheme is refused, not that a
  // transfer failed.
  for (const std::string& url :
       {std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/a.bin"),
        "gopher://127.0.0.1:" + std::to_string(m_lab->HttpPort()) + "/a.bin"}) {
    SCOPED_TRACE(url);
    std::string body;
    const HttpResult result = client.FetchToMemory(url, kSize, &body);
    EXPECT_EQ(result.status, VURRELAY_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(body.empty());
  }
}

TEST_F(HttpClientTest, StallEndsTheFetchAndKeepsWhatCame) {
  HttpSettings settings = Settings();
  // One second instead of the fixture's five keeps the two stalls below short.
  settings.stallTimeout = 1;
  HttpClient client(settings);
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  // The server sends 70000 bytes and then falls silent with the connection open, so only the stall
  // timeout can end this fetch.
  HttpResult result = client.FetchToFile(m_lab->QuirkUrl("stallafter/70000/a.bin"), part, 0);
  EXPECT_EQ(result.status, VURRELAY_STATUS_STALLED) << result.error;
  EXPECT_TRUE(Part() == m_source.substr(0, 70000));
  std::string body;
  // Here no body comes at all, so the timeout must also run while the first byte is still awaited.
  result = client.FetchToMemory(m_lab->QuirkUrl("stall/a.bin"), kSize, &body);
  EXPECT_EQ(result.status, VURRELAY_STATUS_STALLED) << result.error;
}

TEST_F(HttpClientTest, DeadPortFailsToConnect) {
  // -1 stands for no proxy.
  for (const int type : {-1, int{HttpProxy::kHttp}, int{HttpProxy::kSocks5}}) {
    SCOPED_TRACE(type);
    HttpSettings settings = Settings();
    if (type >= 0) {
      // A proxy that is not there.
      settings.proxy.type = type;
      settings.proxy.host = "127.0.0.1";
      settings.proxy.port = static_cast<uint16_t>(m_lab->DeadPort());
    }
    HttpClient client(settings);
    std::string body;
    const HttpResult result = client.FetchToMemory(
        "http://127.0.0.1:" + std::to_string(m_lab->DeadPort()) + "/a.bin", kSize, &body);
    // With a proxy set, both it and the source are on the dead port. The proxy is the one
    // connected to, so its failure is reported and the source's never comes up.
    EXPECT_EQ(result.status,
              type < 0 ? VURRELAY_STATUS_CONNECT_FAILED : VURRELAY_STATUS_PROXY_FAILED)
        << result.error;
  }
}

// A proxy that cannot reach the source says so; the source is what failed.
TEST_F(HttpProxyTest, ADeadSourceBehindSocksFailsToConnect) {
  HttpClient client(Through(kProxies[2], true));
  std::string body;
  const HttpResult result = client.FetchToMemory(
      "http://127.0.0.1:" + std::to_string(m_lab->DeadPort()) + "/a.bin", kSize, &body);
  EXPECT_EQ(result.status, VURRELAY_STATUS_CONNECT_FAILED) << result.error;
}

// A listener whose queue is full drops new connection attempts unanswered:
// the connect timeout ends the wait.
TEST_F(HttpClientTest, ConnectTimeoutFailsToConnect) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Handed to the fixture at once, so that TearDown closes it even if an assertion below leaves
  // the test early.
  m_fds.push_back(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one. getsockname then puts that port
  // into address, which both the filler's connect and the URL use.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // One connection fills the queue of a backlog of 0.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(filler, 0);
  m_fds.push_back(filler);
  // The kernel completes this connection without an accept. As nothing here ever accepts it, it
  // keeps its place in the queue until TearDown.
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  HttpSettings settings = Settings();
  settings.connectTimeout = 1;
  HttpClient client(settings);
  std::string body;
  const HttpResult result = client.FetchToMemory(
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.bin", kSize, &body);
  EXPECT_EQ(result.status, VURRELAY_STATUS_CONNECT_FAILED) << result.error;
}

TEST_F(HttpClientTest, APartThatCannotBeWrittenIsAnIOError) {
  ASSERT_GE(OpenPart(), 0);
  // A second descriptor on the same file, opened for reading only, makes every write fail.
  // Removing the file's write permission instead would not stop a test that runs as root.
  const int readOnly = open((m_scratch / "a.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  m_fds.push_back(readOnly);
  HttpClient client(Settings());
  const HttpResult result = client.FetchToFile(m_lab->HttpUrl("a.bin"), readOnly, 0);
  EXPECT_EQ(result.status, VURRELAY_STATUS_IO_ERROR) << result.error;
}

// The progress callback's false answer ends the transfer promptly, while
// bytes flow and while the source sends nothing, and the part keeps what came.
TEST_F(HttpClientTest, CancelEndsTheFetchPromptly) {
  struct Case {
    const char* path;
    uint64_t cancelAt;  // cancel once this much is held
  };
  // The first case cancels while bytes flow, once 100000 are held. In the second no bytes come, so
  // the callback has to be called without any progress; its limit of 0 makes the first call
  // cancel.
  const Case cases[] = {{"slow/100000/a.bin", 100000}, {"stall/a.bin", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client(Settings());
    const int part = OpenPart();
    ASSERT_GE(part, 0);
    uint64_t lastSeen = 0;
    Clock::time_point cancelled{};
    const HttpResult result =
        client.FetchToFile(m_lab->QuirkUrl(c.path), part, 0, [&](uint64_t done, int64_t) {
          lastSeen = done;
          if (done < c.cancelAt) return true;
          // Taken at the moment of refusal, so the check below measures how long the client takes
          // to stop and not how long the bytes took to come.
          cancelled = Clock::now();
          return false;
        });
    const auto ended = Clock::now();
    EXPECT_EQ(result.status, VURRELAY_STATUS_CANCELLED) << result.error;
    // Still at its initial value if the callback never refused, and then the difference below
    // would mean nothing.
    ASSERT_NE(cancelled, Clock::time_point{});
    // Three seconds is less than the stall timeout of five, so a fetch that merely ran into that
    // timeout would not pass as cancelled promptly.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(3));
    // The part must end exactly at the last count reported: bytes are in the file before progress
    // hears of them, and none are added after the refusal.
    EXPECT_TRUE(Part() == m_source.substr(0, lastSeen));
  }
}

TEST_F(HttpClientTest, ProgressComesEvery64KiBAndAtTheEnd) {
  HttpClient client(Settings());
  const int part = OpenPart();
  ASSERT_GE(part, 0);
  std::vector<uint64_t> seen;
  const HttpResult result =
      client.FetchToFile(m_lab->HttpUrl("a.bin"), part, 0, [&](uint64_t done, int64_t total) {
        // The full size is known from the first call on, not just at the end.
        EXPECT_EQ(total, static_cast<int64_t>(kSize));
        seen.push_back(done);
        return true;
      });
  EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kSize);
  uint64_t before = 0;
  for (const uint64_t done : seen) {
    // The subtraction is unsigned, so a count that went backwards would wrap to a huge value and
    // fail here as well. For 307207 bytes the limit means at least five calls.
    EXPECT_LE(done - before, 64u * 1024);
    before = done;
  }
}

TEST_F(HttpClientTest, FetchesFromOneServerShareAConnection) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    // A new client for each scheme starts with no open connection, which is why the first fetch
    // must count one.
    HttpClient client(Settings());
    // Gives each round its own paths in the log, which holds the requests of both rounds.
    const std::string query = https ? "?https" : "?http";
    std::string first, second;
    const auto url = [&](const std::string& path) {
      return https ? m_lab->HttpsUrl(path) : m_lab->HttpUrl(path);
    };
    HttpResult result = client.FetchToMemory(url("a.bin" + query), kSize, &first);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    EXPECT_EQ(result.connections, 1);
    result = client.FetchToMemory(url("b.bin" + query), kSize, &second);
    EXPECT_EQ(result.status, VURRELAY_STATUS_SUCCESS) << result.error;
    // connections counts those newly opened by this fetch, so zero means that the first one was
    // used again.
    EXPECT_EQ(result.connections, 0);
    const auto a = NginxRequests("/a.bin" + query, 1);
    const auto b = NginxRequests("/b.bin" + query, 1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // nginx's own connection numbers confirm the reuse from the server's side, without relying on
    // the client's count.
    EXPECT_EQ(a[0].connection, b[0].connection);
  }
}

}  // namespace
}  // namespace vurrelay_test
