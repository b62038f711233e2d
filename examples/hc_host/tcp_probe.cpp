// Non-blocking connect with a deadline, for every address the name resolves to.
#include "tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Splits endpoint text into host and port, then tries each resolved address in turn until one
// connects. Failures travel as errno values and become text only at the end, prefixed with the
// endpoint as given. When no address connects, the reason reported is that of the last one tried.
bool ParseEndpoint(const std::string& text, TcpEndpoint& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  // "[::1]:443" splits into "[::1]" and "443"; the brackets are then dropped because getaddrinfo
  // expects a bare "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  out.host = host;
  out.port = text.substr(colon + 1);
  out.text = text;
  return true;
}

namespace {

// 0 when connected, otherwise an errno value.
int ConnectOne(const addrinfo* ai, int timeoutMs) {
  const int fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int n = poll(&p, 1, timeoutMs);
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0) {
        err = errno;
      } else {
        // Writability only says the attempt has ended. SO_ERROR replaces EINPROGRESS with the
        // outcome: 0 when connected, or an error such as ECONNREFUSED.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  close(fd);
  return err;
}

}  // namespace

std::string ProbeTcp(const TcpEndpoint& endpoint, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &list);
  if (rc != 0) return endpoint.text + ": " + gai_strerror(rc);
  int err = ENOENT;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The timeout applies per address: two silent addresses at 2000 ms can take about 4000 ms,
    // plus name resolution.
    err = ConnectOne(ai, timeoutMs);
    if (err == 0) break;
  }
  freeaddrinfo(list);
  if (err == 0) return std::string();
  char buffer[128];
  const char* why = strerror_r(err, buffer, sizeof buffer);
  return endpoint.text + ": " + why;
}
