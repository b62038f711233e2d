// How the relay reaches a network source: timeouts, certificate checks, the
// extra certificate authorities, the bandwidth limit and the proxy.
#pragma once

#include <cstdint>
#include <string>

namespace vurrelay {

// httpslevel bits the transport acts on.
constexpr int64_t kHttpsVerifyPeer = 4;  // the server's certificate must be trusted
constexpr int64_t kHttpsVerifyHost = 8;  // the certificate must name the host

// A proxy record of a source. type 0: HTTP proxy (a plain GET for http://, a
// CONNECT tunnel for https://); type 1: SOCKS5, the host name resolved by the
// proxy. user and password, when user is not empty, are sent as Basic or SOCKS5
// credentials; the password never reaches a diagnostic line or an error text.
struct HttpProxy {
  enum Type { kHttp = 0, kSocks5 = 1 };
  int type = kHttp;
  std::string host;  // empty: no proxy
  uint16_t port = 0;
  std::string user;
  std::string password;
};

struct HttpSettings {
  long connectTimeout = 15;       // seconds to connect (TCP, TLS, proxy); 0 or
                                  // less: the default
  long stallTimeout = 30;         // seconds without a received byte; 0 or
                                  // less: the default
  int64_t httpsLevel = 15;        // bit mask, see kHttpsVerify*
  std::string extraCertificates;  // PEM, trusted on top of the system's CAs
  int64_t bytesPerSecond = 0;     // 0 or less: unlimited
  HttpProxy proxy;
};

}  // namespace vurrelay
