// TCP reachability probe used by the example host.
#ifndef HC_HOST_TCP_PROBE_H
#define HC_HOST_TCP_PROBE_H

#include <string>

struct TcpEndpoint {
  std::string host;
  std::string port;
  std::string text;  // "host:port" as given
};

// Parses "host:port" (the last colon splits; "[v6]:port" is accepted). False if malformed.
bool ParseEndpoint(const std::string& text, TcpEndpoint& out);

// Connects to the endpoint, giving up after timeoutMs. Empty on success, otherwise why not.
std::string ProbeTcp(const TcpEndpoint& endpoint, int timeoutMs);

#endif  // HC_HOST_TCP_PROBE_H
