// The network lab against libcurl: each server, proxy, certificate and quirk
// path does what the tests that rely on it expect, and nothing outlives it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/net_lab.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using KxaTesting::NetLab;
using KxaTesting::NetLabRequest;
using KxaTesting::TempDir;

// Large enough for the ranges and cuts below, which reach past offset 299000.
constexpr size_t kFileSize = 300000;

// Bytes whose value depends on the offset beyond a 256-byte period.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts each later stretch. Offset 0 gives 0, but
  // offset 256 gives 1792 + 1 = 1793, which is 1 after the mask.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Settings for a single Fetch. Nothing carries over to the next call, because Fetch resets the
// handle first.
struct FetchOptions {
  std::string proxy;         // curl's form: http://host:port, socks5h://host:port
  std::string proxyUserPwd;  // user:password; "" for none
  std::string range;         // "100-199"; "" for none
  std::string caFile;        // the only CA trusted; "" for curl's default store
  bool verifyHost = true;
  long lowSpeedSeconds = 0;  // > 0: fail below 1 byte/s for that long
  long timeoutMs = 20000;    // for the whole transfer
};

// The outcome of one transfer. A failed transfer can still fill part of it: the stall and cut
// tests read headers and body next to an error code, and status stays 0 when no HTTP response
// arrived.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long connectStatus = 0;  // the proxy's answer to CONNECT
  std::string body;
  std::string headers;
  std::string error;

  // Value of the first header called name, matched with its exact case, or "" when absent. The
  // leading CRLF in the key ties the match to the start of a line, so a name can't match in the
  // middle of another; "\r\nRetry-After: 7\r\n" gives "7".
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = headers.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return headers.substr(from, headers.find("\r\n", from) - from);
  }
};

// libcurl callback for both body and headers; out is the string to extend. Data may come in many
// pieces, hence the append. Returning less than size * count would make curl abort the transfer
// with a write error.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One curl handle; its connections are reused from one Fetch to the next.
class Client {
 public:
  Client() : m_curl(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(m_curl); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one blocking transfer and collects what came back. HTTP errors such as 404 or 500 still
  // give CURLE_OK, since CURLOPT_FAILONERROR is not set, so callers check status as well as code.
  Fetched Fetch(const std::string& url, const FetchOptions& o = FetchOptions()) {
    Fetched f;
    char error[CURL_ERROR_SIZE] = "";
    // Clears the options of the previous call but keeps live connections, which
    // KeepsConnectionsAlive depends on.
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    // Timeouts must not use signals such as SIGALRM in the test process.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, o.timeoutMs);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &f.headers);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, error);
    // An empty proxy string turns proxies off explicitly. Leaving the option unset would let
    // variables such as http_proxy redirect the test's traffic.
    if (!o.proxy.empty())
      curl_easy_setopt(m_curl, CURLOPT_PROXY, o.proxy.c_str());
    else
      curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
    if (!o.proxyUserPwd.empty())
      curl_easy_setopt(m_curl, CURLOPT_PROXYUSERPWD, o.proxyUserPwd.c_str());
    if (!o.range.empty()) curl_easy_setopt(m_curl, CURLOPT_RANGE, o.range.c_str());
    if (!o.caFile.empty()) {
      curl_easy_setopt(m_curl, CURLOPT_CAINFO, o.caFile.c_str());
      // Without this, a default certificate directory could still vouch for a server that caFile
      // does not cover.
      curl_easy_setopt(m_curl, CURLOPT_CAPATH, nullptr);
    }
    // Drops the name check alone; the certificate chain is still verified.
    if (!o.verifyHost) curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (o.lowSpeedSeconds > 0) {
      curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, o.lowSpeedSeconds);
    }
    f.code = curl_easy_perform(m_curl);
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(m_curl, CURLINFO_HTTP_CONNECTCODE, &f.connectStatus);
    // The buffer is local to this call, so its text is copied into the result before returning.
    f.error = error;
    return f;
  }

  // New connections the last transfer opened: 0 means it reused a live one, and -1 remains if curl
  // gives no answer.
  long NumConnects() {
    long n = -1;
    curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }

 private:
  CURL* m_curl;
};

// Gives each test its own root directory, lab and client. Members are destroyed in reverse order,
// so the client and the lab go before m_root deletes the directory being served.
class NetLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KXA_SKIP_UNLESS_NET_LAB();
    ASSERT_EQ(mkdir((m_root / "src").c_str(), 0755), 0);
    ASSERT_TRUE(KxaTesting::WriteFile(m_root / "src/a.bin", m_data));
    ASSERT_TRUE(KxaTesting::WriteFile(m_root / "hello.txt", "hello\n"));
    // The lab starts after the files are in place. An exception here fails the test with a fatal
    // assertion instead of leaving a null m_lab for the body to use.
    ASSERT_NO_THROW(m_lab = std::make_unique<NetLab>(m_root.path()));
  }

  // Options that accept certificates from the lab's main test CA. Needs m_lab, so call it after
  // SetUp.
  FetchOptions Trusting() const {
    FetchOptions o;
    o.caFile = m_lab->CaPath();
    return o;
  }

  TempDir m_root{"kxa_netlab_root"};
  const std::string m_data = Pattern(kFileSize);
  std::unique_ptr<NetLab> m_lab;
  Client m_client;
};

TEST_F(NetLabTest, ServesOverHttpAndHttpsWithTheTestCa) {
  Fetched f = m_client.Fetch(m_lab->HttpUrl("src/a.bin"));
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.body == m_data);

  // Host verification is on, so the certificate must cover both the DNS name and the IP address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    f = m_client.Fetch("https://" + host + ":" + std::to_string(m_lab->HttpsPort()) + "/src/a.bin",
                       Trusting());
    ASSERT_EQ(f.code, CURLE_OK) << host << ": " << f.error;
    EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(f.body == m_data);
  }
}

// Checks each bad certificate twice: it must fail under normal verification, then pass once the
// one thing wrong with it is allowed for. Without the second half, a server broken in some other
// way would look like a proper refusal.
TEST_F(NetLabTest, RefusesTheWrongHostAndTheUnknownCaUnderDefaultVerification) {
  const std::string wrong =
      "https://localhost:" + std::to_string(m_lab->HttpsWrongHostPort()) + "/hello.txt";
  const std::string unknown =
      "https://localhost:" + std::to_string(m_lab->HttpsUnknownCaPort()) + "/hello.txt";
  EXPECT_EQ(m_client.Fetch(wrong, Trusting()).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(m_client.Fetch(unknown, Trusting()).code, CURLE_PEER_FAILED_VERIFICATION);
  // The system's store does not know the test CA either.
  EXPECT_EQ(m_client.Fetch(m_lab->HttpsUrl("hello.txt")).code, CURLE_PEER_FAILED_VERIFICATION);

  // Each is refused for its own reason only.
  FetchOptions anyName = Trusting();
  // The chain leads to the trusted CA, so with the name check off the transfer succeeds.
  anyName.verifyHost = false;
  Fetched f = m_client.Fetch(wrong, anyName);
  EXPECT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.body, "hello\n");
  FetchOptions other;
  // Here the name is right and the issuer was the obstacle; trusting the other CA is enough.
  other.caFile = m_lab->OtherCaPath();
  f = m_client.Fetch(unknown, other);
  EXPECT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.body, "hello\n");
}

// Crosses plain GET and CONNECT with good, absent and wrong credentials. The two routes report a
// refusal in different fields of Fetched, which the loop has to tell apart.
TEST_F(NetLabTest, HttpProxyNeedsItsPassword) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(m_lab->HttpProxyPort());
  const std::string good = m_lab->HttpProxyUser() + ":" + m_lab->HttpProxyPassword();
  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
  struct Case {
    std::string url;
    std::string userPwd;
    long status;  // the answer to a plain GET, or to CONNECT for https
  } cases[] = {
      {m_lab->HttpUrl("src/a.bin"), good, 200},
      {m_lab->HttpsUrl("src/a.bin"), good, 200},
      {m_lab->HttpUrl("src/a.bin"), "", 407},
      {m_lab->HttpsUrl("src/a.bin"), "", 407},
      {m_lab->HttpUrl("src/a.bin"), m_lab->HttpProxyUser() + ":wrong", 401},
      {m_lab->HttpsUrl("src/a.bin"), m_lab->HttpProxyUser() + ":wrong", 401},
  };
  for (const Case& c : cases) {
    FetchOptions o = Trusting();
    o.proxy = proxy;
    o.proxyUserPwd = c.userPwd;
    const Fetched f = m_client.Fetch(c.url, o);
    SCOPED_TRACE(c.url + " with " + (c.userPwd.empty() ? "no password" : c.userPwd));
    if (c.status == 200) {
      ASSERT_EQ(f.code, CURLE_OK) << f.error;
      EXPECT_EQ(f.status, 200);
      EXPECT_TRUE(f.body == m_data);
    } else {
      EXPECT_NE(f.body, m_data);
      // rfind with position 0 is a prefix test. For an https URL the proxy refuses the CONNECT, so
      // its answer is in connectStatus; for plain http the refusal is the response itself and
      // lands in status.
      EXPECT_EQ(c.url.rfind("https", 0) == 0 ? f.connectStatus : f.status, c.status) << f.error;
    }
  }
  // CONNECT reaches the lab's TLS ports only.
  FetchOptions o = Trusting();
  o.proxy = proxy;
  o.proxyUserPwd = good;
  // The credentials are good, so the 403 is about the target port and not the login.
  EXPECT_EQ(
      m_client.Fetch("https://localhost:" + std::to_string(m_lab->QuirkPort()) + "/hello.txt", o)
          .connectStatus,
      403);

  FetchOptions open = Trusting();
  // No user or password is set: this proxy must let the CONNECT through without them.
  open.proxy = "http://127.0.0.1:" + std::to_string(m_lab->OpenHttpProxyPort());
  const Fetched f = m_client.Fetch(m_lab->HttpsUrl("src/a.bin"), open);
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_TRUE(f.body == m_data);
}

// With socks5h the proxy resolves the host name, not curl. Both schemes must pass with the right
// login.
TEST_F(NetLabTest, SocksProxyNeedsItsPassword) {
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(m_lab->SocksPort());
  FetchOptions o = Trusting();
  o.proxy = proxy;
  o.proxyUserPwd = m_lab->SocksUser() + ":" + m_lab->SocksPassword();
  for (const std::string& url : {m_lab->HttpUrl("src/a.bin"), m_lab->HttpsUrl("src/a.bin")}) {
    const Fetched f = m_client.Fetch(url, o);
    ASSERT_EQ(f.code, CURLE_OK) << url << ": " << f.error;
    EXPECT_TRUE(f.body == m_data) << url;
  }
  // An empty string leaves the credentials unset, so this covers a missing login as well as a
  // wrong one. SOCKS refuses before any HTTP is spoken, so the failure shows in the curl code and
  // not in a status.
  for (const std::string userPwd : {"", "relay:wrong"}) {
    o.proxyUserPwd = userPwd;
    const Fetched f = m_client.Fetch(m_lab->HttpUrl("src/a.bin"), o);
    EXPECT_NE(f.code, CURLE_OK) << "with '" << userPwd << "'";
    EXPECT_TRUE(f.body.empty());
  }
}

// Runs the same three range forms against both servers and compares the answer with what each one
// logged. first and last are inclusive offsets: "-10" means the last ten bytes, 299990 to 299999.
TEST_F(NetLabTest, RangesAreAnsweredAndLoggedByNginxAndTheQuirkServer) {
  struct Case {
    const char* range;
    size_t first, last;
  } cases[] = {{"100-199", 100, 199},
               {"299000-", 299000, kFileSize - 1},
               {"-10", kFileSize - 10, kFileSize - 1}};
  for (const bool nginx : {true, false}) {
    // Each server has its own log, so the expected number of entries starts again at 0.
    size_t logged = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nginx ? "nginx " : "quirk ") + c.range);
      FetchOptions o;
      o.range = c.range;
      const Fetched f =
          m_client.Fetch(nginx ? m_lab->HttpUrl("src/a.bin") : m_lab->QuirkUrl("src/a.bin"), o);
      ASSERT_EQ(f.code, CURLE_OK) << f.error;
      EXPECT_EQ(f.status, 206);
      EXPECT_EQ(f.Header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                               std::to_string(c.last) + "/" +
                                               std::to_string(kFileSize));
      EXPECT_TRUE(f.body == m_data.substr(c.first, c.last - c.first + 1));
      // Counts the request just made, so log.back() is the entry for this case and not for an
      // earlier one.
      ++logged;
      const std::vector<NetLabRequest> log =
          nginx ? m_lab->AccessLog(logged) : m_lab->QuirkLog(logged);
      ASSERT_EQ(log.size(), logged);
      EXPECT_EQ(log.back().method, "GET");
      EXPECT_EQ(log.back().path, "/src/a.bin");
      EXPECT_EQ(log.back().range, std::string("bytes=") + c.range);
      EXPECT_EQ(log.back().status, 206);
      // Both ends count: "299000-" gives 299999 - 299000 + 1 = 1000 bytes.
      EXPECT_EQ(log.back().bytes, static_cast<long long>(c.last - c.first + 1));
    }
    FetchOptions beyond;
    // The last valid offset is kFileSize - 1, so a range starting at kFileSize is the first that
    // can't be satisfied.
    beyond.range = std::to_string(kFileSize) + "-";
    const Fetched f =
        m_client.Fetch(nginx ? m_lab->HttpUrl("src/a.bin") : m_lab->QuirkUrl("src/a.bin"), beyond);
    EXPECT_EQ(f.status, 416);
    EXPECT_EQ(f.Header("Content-Range"), "bytes */" + std::to_string(kFileSize));
  }
}

TEST_F(NetLabTest, KeepsConnectionsAlive) {
  for (const bool nginx : {true, false}) {
    // A fresh client for each server starts with no open connection, and its first Fetch has to
    // make one.
    Client client;
    const std::string url = nginx ? m_lab->HttpUrl("src/a.bin") : m_lab->QuirkUrl("src/a.bin");
    ASSERT_EQ(client.Fetch(url).code, CURLE_OK);
    ASSERT_EQ(client.Fetch(url).code, CURLE_OK);
    // Asks about the second Fetch alone; 0 means it ran over the first one's connection.
    EXPECT_EQ(client.NumConnects(), 0) << (nginx ? "nginx" : "quirk");
    const std::vector<NetLabRequest> log = nginx ? m_lab->AccessLog(2) : m_lab->QuirkLog(2);
    ASSERT_EQ(log.size(), 2u);
    // The server's log must agree: both requests carry the same connection identifier.
    EXPECT_EQ(log[0].connection, log[1].connection);
  }
}

// Walks through the misbehaving paths with one client. The order of the first two requests
// matters, because the log checks at the end find them by index.
TEST_F(NetLabTest, QuirkPathsStallCutAndRefuse) {
  FetchOptions stall;
  stall.lowSpeedSeconds = 1;
  // The headers arrive and then nothing, so the low-speed limit ends the transfer after about a
  // second, well before the 20-second timeout.
  Fetched f = m_client.Fetch(m_lab->QuirkUrl("stall/src/a.bin"), stall);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << f.error;
  EXPECT_EQ(f.Header("Content-Length"), std::to_string(kFileSize));
  EXPECT_TRUE(f.body.empty());
  // curl's low-speed window remembers the first bytes for seconds; a
  // deadline shows the silence after them sooner.
  FetchOptions deadline;
  deadline.timeoutMs = 1500;
  f = m_client.Fetch(m_lab->QuirkUrl("stallafter/1000/src/a.bin"), deadline);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << f.error;
  EXPECT_TRUE(f.body == m_data.substr(0, 1000));

  f = m_client.Fetch(m_lab->QuirkUrl("cut/5000/src/a.bin"));
  // Content-Length promises more than arrives before the connection closes, which curl reports as
  // a partial file.
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE) << f.error;
  EXPECT_TRUE(f.body == m_data.substr(0, 5000));
  FetchOptions tail;
  tail.range = "100000-";
  f = m_client.Fetch(m_lab->QuirkUrl("cut/5000/src/a.bin"), tail);
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE) << f.error;
  EXPECT_EQ(f.status, 206);
  // The cut counts bytes sent, not file offsets: starting at 100000, the client gets 100000 to
  // 104999.
  EXPECT_TRUE(f.body == m_data.substr(100000, 5000));

  // The range is still requested, but this path ignores it and answers 200 with the whole file.
  f = m_client.Fetch(m_lab->QuirkUrl("norange/src/a.bin"), tail);
  EXPECT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.body == m_data);

  f = m_client.Fetch(m_lab->QuirkUrl("status/500/src/a.bin"));
  EXPECT_EQ(f.status, 500);

  struct Case {
    const char* mode;
    long status;
  } cases[] = {{"busy", 429}, {"unavailable", 503}};
  for (const Case& c : cases) {
    // In "busy/7/2", 7 comes back as Retry-After and 2 is how many requests are refused; the third
    // request for the same URL succeeds.
    const std::string url = m_lab->QuirkUrl(std::string(c.mode) + "/7/2/src/a.bin");
    for (int i = 0; i < 2; ++i) {
      f = m_client.Fetch(url);
      EXPECT_EQ(f.status, c.status) << c.mode << " " << i;
      EXPECT_EQ(f.Header("Retry-After"), "7") << c.mode;
    }
    f = m_client.Fetch(url);
    EXPECT_EQ(f.status, 200) << c.mode;
    EXPECT_TRUE(f.body == m_data) << c.mode;
  }

  const std::vector<NetLabRequest> log = m_lab->QuirkLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/stall/src/a.bin");
  // The logged byte count leaves out the headers: the stalled reply sent those, yet counts 0.
  EXPECT_EQ(log[0].bytes, 0);
  EXPECT_EQ(log[1].bytes, 1000);
}

// Tells the two kinds of unreachable port apart: one refuses at once, the other leaves the
// connection attempt hanging until the deadline.
TEST_F(NetLabTest, DeadPortRefusesAndBlackholePortNeverConnects) {
  Fetched f =
      m_client.Fetch("http://127.0.0.1:" + std::to_string(m_lab->DeadPort()) + "/hello.txt");
  EXPECT_EQ(f.code, CURLE_COULDNT_CONNECT) << f.error;
  FetchOptions o;
  o.timeoutMs = 500;
  // A second attempt shows that the first one did not change how the port behaves.
  for (int i = 0; i < 2; ++i) {
    f = m_client.Fetch("http://127.0.0.1:" + std::to_string(m_lab->BlackholePort()) + "/hello.txt",
                       o);
    EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << f.error;
    // The same code also covers a transfer that stalls later; this text shows that the time ran
    // out while still connecting.
    EXPECT_NE(f.error.find("Connection timed out"), std::string::npos) << i << ": " << f.error;
  }
}

// True while pid names a live (not zombie) process.
bool Running(pid_t pid) {
  const std::string stat = KxaTesting::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain ')', so the last one is taken.
  // The state letter follows after a space: in "42 (nginx) S 1" the ')' is at 9 and the state at
  // 11. A process that is gone gives an empty string and so false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A connection to 127.0.0.1:port that sent request; -1 on failure.
int SendRequest(int port, const std::string& request) {
  // Close-on-exec keeps programs started later from inheriting the socket and holding the
  // connection open.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short write counts as failure too. The socket is closed on this path, so -1 leaves the
  // caller nothing to release.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of stream or timeoutMs without data; true at end of stream.
bool ReadsToEnd(int fd, std::string* got, int timeoutMs) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh for each chunk, so it limits silence and not the total time. A
    // poll error also ends here with false.
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read error, such as a connection reset, counts as the end like an orderly close does.
    if (n <= 0) return true;
    got->append(buf, static_cast<size_t>(n));
  }
}

// Holds a stalled connection open while the lab stops, since a server waiting on such a client
// could hang the shutdown. The raw socket lets the test watch the connection end, separately from
// the processes.
TEST_F(NetLabTest, StoppingEndsStalledConnectionsAndLeavesNoServerBehind) {
  const int fd =
      SendRequest(m_lab->QuirkPort(), "GET /stall/src/a.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_FALSE(ReadsToEnd(fd, &got, 300));  // stalled after the headers
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  // The identifiers are taken while the servers run, so that the same processes can be checked
  // after Stop.
  const std::vector<pid_t> pids = m_lab->Pids();
  ASSERT_EQ(pids.size(), 5u);
  for (const pid_t pid : pids) EXPECT_TRUE(Running(pid)) << pid;

  EXPECT_TRUE(m_lab->Stop());
  EXPECT_TRUE(ReadsToEnd(fd, &got, 5000));
  close(fd);
  // There is no polling here: the servers must be gone by the time Stop returns.
  for (const pid_t pid : pids) EXPECT_FALSE(Running(pid)) << pid;
}

// SIGKILL gives the lab process no chance to clean up, so its servers have to end by themselves.
TEST_F(NetLabTest, ServersEndWhenTheLabIsKilled) {
  const std::vector<pid_t> pids = m_lab->Pids();
  const pid_t lab = static_cast<pid_t>(std::stol(m_lab->Value("netlab_pid")));
  ASSERT_EQ(kill(lab, SIGKILL), 0);
  // Allows up to 250 waits of 20 ms, about 5 seconds, and leaves early once no server is running.
  for (int i = 0; i < 250; ++i) {
    bool any = false;
    for (const pid_t pid : pids) any = any || Running(pid);
    if (!any) break;
    usleep(20000);
  }
  for (const pid_t pid : pids) EXPECT_FALSE(Running(pid)) << pid;
}

// The root doesn't exist, so the constructor must throw, and its message must name that path for
// the reader of a failed run.
TEST(NetLabStartTest, FailsWithTheReasonWhenItCannotStart) {
  KXA_SKIP_UNLESS_NET_LAB();
  try {
    NetLab lab("/nonexistent/netlab-root");
    FAIL() << "started without a root";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/netlab-root"), std::string::npos)
        << e.what();
  }
}

// Covers the command-line form: the lab runs a command with its addresses in the environment and
// hands back its exit status. The script fetches a file and checks that each listed variable is
// set and not empty.
TEST(NetLabRunTest, RunsTheCommandWithTheServersAndPassesItsStatus) {
  KXA_SKIP_UNLESS_NET_LAB();
  TempDir root("kxa_netlab_root");
  ASSERT_TRUE(KxaTesting::WriteFile(root / "hello.txt", "hello\n"));
  TempDir state("kxa_netlab_state");
  const std::string script =
      "import os, sys, urllib.request\n"
      "url = 'http://127.0.0.1:%s/hello.txt' % os.environ['NETLAB_HTTP_PORT']\n"
      "body = urllib.request.urlopen(url, timeout=10).read()\n"
      "need = ['NETLAB_HTTPS_PORT', 'NETLAB_HTTPS_WRONG_HOST_PORT', "
      "'NETLAB_HTTPS_UNKNOWN_CA_PORT',\n"
      "        'NETLAB_QUIRK_PORT', 'NETLAB_HTTP_PROXY_PORT', 'NETLAB_HTTP_PROXY_USER',\n"
      "        'NETLAB_HTTP_PROXY_PASSWORD', 'NETLAB_SOCKS_PORT', 'NETLAB_SOCKS_USER',\n"
      "        'NETLAB_SOCKS_PASSWORD', 'NETLAB_CA', 'NETLAB_STATE', 'NETLAB_READY']\n"
      "missing = [n for n in need if not os.environ.get(n)]\n"
      "print(body.decode(), missing)\n"
      "sys.exit(7 if body == b'hello\\n' and not missing and "
      "os.path.isfile(os.environ['NETLAB_CA']) else 1)\n";
  const KxaTesting::ProcessResult r = KxaTesting::RunProcess(
      KXA_NETLAB_PYTHON, {KXA_NETLAB_SCRIPT, "run", "--root", root.path(), "--state", state.path(),
                          "--", KXA_NETLAB_PYTHON, "-c", script});
  EXPECT_TRUE(r.exited);
  // 7 is the script's own success code. An ordinary 0 or 1 could come from the lab itself and
  // would not prove that the status was passed on.
  EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
}

}  // namespace
