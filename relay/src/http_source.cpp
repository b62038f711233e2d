/*
 * Turns paths relative to a source into escaped URLs under its base and fetches them with retries.
 * ReadFile collects a file in memory, while FetchPackage writes into the file descriptor it is
 * given. Both build the URL with Resource and share the client that Client makes on first use, so
 * later fetches can reuse its connection.
 */
#include "http_source.h"

#include "text.h"

namespace vurrelay {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool ValidNetworkBase(const std::string& url) {
  if (!IsNetworkUrl(url)) return false;
  const size_t authority = url.find("://") + 3;
  if (authority >= url.size() || url[authority] == '/') return false;
  for (const char c : url) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Paths are appended to the base, so after a "?" or "#" they would land in the query or
    // fragment. Bytes from 0x80 up pass.
    if (byte <= 0x20 || byte == 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

std::string EscapeUrlPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Unsigned, since a negative char would index outside kHex. "%" is escaped too, so the path
    // must come unescaped: "a b" gives "a%20b", but "a%20b" gives "a%2520b".
    const unsigned char byte = static_cast<unsigned char>(c);
    if (Unreserved(byte) || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

bool IsNetworkFailure(VURRELAY_Status status) {
  switch (status) {
    case VURRELAY_STATUS_UNTRUSTED_CERTIFICATE:
    case VURRELAY_STATUS_HOST_MISMATCH:
    case VURRELAY_STATUS_CONNECT_FAILED:
    case VURRELAY_STATUS_STALLED:
    case VURRELAY_STATUS_HTTP_ERROR:
    case VURRELAY_STATUS_PROXY_FAILED:
    case VURRELAY_STATUS_SOURCE_BUSY:
    case VURRELAY_STATUS_TRANSFER_FAILED:
      return true;
    // Cancel, I/O and memory failures end up here, as does NOT_FOUND: none of them counts as a
    // network failure.
    default:
      return false;
  }
}

HttpSource::HttpSource(std::string url, const HttpSettings& settings, const HttpRetryPolicy& policy)
    : m_url(std::move(url)), m_base(m_url), m_settings(settings), m_policy(policy) {
  while (!m_base.empty() && m_base.back() == '/') m_base.pop_back();
}

std::string HttpSource::Resource(const std::string& relative) const {
  return m_base + "/" + EscapeUrlPath(relative);
}

HttpClient* HttpSource::Client() {
  if (!m_client) m_client = std::make_unique<HttpClient>(m_settings);
  return m_client.get();
}

VURRELAY_Status HttpSource::ReadFile(const std::string& relative, size_t limit,
                                     std::string* bytes) {
  const std::string url = Resource(relative);
  std::string body;
  HttpClient* client = Client();
  const HttpResult result = FetchWithRetries(
      m_policy,
      [&]() {
        HttpResult attempt = client->FetchToMemory(url, limit, &body);
        // A longer answer will not get shorter by asking again.
        if (attempt.overLimit) attempt.status = VURRELAY_STATUS_BAD_CATALOG;
        return attempt;
      },
      HttpProgress());
  // *bytes is assigned only on success; a failure leaves the caller's string as it was.
  if (result.status > 0) {
    *bytes = std::move(body);
    return VURRELAY_STATUS_SUCCESS;
  }
  if (result.status == VURRELAY_STATUS_HTTP_ERROR &&
      (result.httpStatus == 404 || result.httpStatus == 410))
    return VURRELAY_STATUS_NOT_FOUND;
  return result.status;
}

HttpResult HttpSource::FetchPackage(const std::string& relative, int fd,
                                    const HttpProgress& progress) {
  return FetchFileWithRetries(Client(), Resource(relative), fd, m_policy, progress);
}

}  // namespace vurrelay
