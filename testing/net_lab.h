// Real network servers on loopback for a test: nginx over HTTP and HTTPS,
// tinyproxy, microsocks and a server of our own for stalls, cuts and refusals
// (testing/netlab.py, which documents each of them and the quirk paths).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace KxaTesting {

// One request as a server's log holds it.
struct NetLabRequest {
  std::string method;
  std::string path;   // as requested, with the query
  std::string range;  // the Range header; "" when none
  int status = 0;
  long long bytes = 0;       // body bytes sent
  long long connection = 0;  // the same for requests on one connection
};

// "" when the lab's servers are installed here; else which one is missing.
std::string NetLabSkipReason();

// Skips the current GoogleTest case unless the lab's servers are installed.
#define KXA_SKIP_UNLESS_NET_LAB()                                      \
  do {                                                                 \
    const std::string kxaNetLabWhy = ::KxaTesting::NetLabSkipReason(); \
    if (!kxaNetLabWhy.empty()) GTEST_SKIP() << kxaNetLabWhy;           \
  } while (0)

// Parses one flat JSON object of strings, integers and booleans into text
// values (integers in decimal, booleans as "true"/"false"); false when the
// text is anything else.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>* values);

// The servers of one test, started on free 127.0.0.1 ports over `root`, with
// their certificates, configurations and logs in a temporary folder of their
// own. Stopped (and that folder removed) by the destructor.
class NetLab {
 public:
  // Starts them and waits (up to 30 s) until they accept connections. Throws
  // std::runtime_error carrying netlab's reason when they do not.
  explicit NetLab(const std::string& root);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  int HttpPort() const { return Port("http_port"); }
  int HttpsPort() const { return Port("https_port"); }  // localhost and 127.0.0.1, by caPath()
  int HttpsWrongHostPort() const { return Port("https_wrong_host_port"); }  // only wrong.invalid
  int HttpsUnknownCaPort() const { return Port("https_unknown_ca_port"); }  // by otherCaPath()
  int QuirkPort() const { return Port("quirk_port"); }
  int HttpProxyPort() const { return Port("http_proxy_port"); }           // Basic authentication
  int OpenHttpProxyPort() const { return Port("http_proxy_open_port"); }  // none
  int SocksPort() const { return Port("socks_port"); }
  int DeadPort() const { return Port("dead_port"); }            // refuses every connection
  int BlackholePort() const { return Port("blackhole_port"); }  // a connect never completes
  std::string HttpProxyUser() const { return Value("http_proxy_user"); }
  std::string HttpProxyPassword() const { return Value("http_proxy_password"); }
  std::string SocksUser() const { return Value("socks_user"); }
  std::string SocksPassword() const { return Value("socks_password"); }
  std::string CaPath() const { return Value("ca"); }
  std::string OtherCaPath() const { return Value("other_ca"); }
  std::string StatePath() const { return Value("state"); }
  std::string AccessLogPath() const { return Value("access_log"); }
  std::string QuirkLogPath() const { return Value("quirk_log"); }

  // "http://127.0.0.1:<port>/" + path, and the like.
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;  // https://localhost:<port>/
  std::string QuirkUrl(const std::string& path) const;

  // A value of the ready file by its key ("nginx_pid", say); throws when missing.
  std::string Value(const std::string& key) const;
  // The pids of the lab itself and of every server it started.
  std::vector<pid_t> Pids() const;

  // The requests nginx logged, once it logged at least atLeast of them (or
  // timeoutMs passed: then what is there).
  std::vector<NetLabRequest> AccessLog(size_t atLeast = 0, int timeoutMs = 5000) const;
  // The same for the quirk server.
  std::vector<NetLabRequest> QuirkLog(size_t atLeast = 0, int timeoutMs = 5000) const;

  // Stops every server and waits for them (SIGTERM, up to 10 s, then SIGKILL
  // of the group). True when the lab ended by itself with status 0, the first
  // time; false after that.
  bool Stop();

 private:
  int Port(const std::string& key) const;

  std::unique_ptr<TempDir> m_state;
  std::unique_ptr<Process> m_process;
  std::map<std::string, std::string> m_values;
};

// Reads a log of one JSON request per line; unparsable lines are left out.
std::vector<NetLabRequest> ReadNetLabLog(const std::string& path);

}  // namespace KxaTesting
