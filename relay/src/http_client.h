// Fetching from one network source over HTTP or HTTPS, on libcurl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http_certificates.h"
#include "http_result.h"
#include "http_settings.h"

typedef void CURL;

namespace vurrelay {

class HttpTransfer;

// One per relay operation: one easy handle whose fetches share its connection
// cache, so fetches from one server reuse one connection. Only http:// and
// https:// URLs are fetched; redirects are not followed (a 3xx is an
// HTTP_ERROR), so no request, credentials included, goes anywhere but the URL
// given or the configured proxy. Proxies from the environment are not used:
// the settings' proxy is the only one. libcurl's global state is set up by each
// client and released with it (thread-safe in libcurl 7.84 and later, which
// the build requires). Every failed fetch writes one diagnostic line (the URL
// without credentials, the HTTP status, the transport's error text).
// Not for two threads at once.
class HttpClient {
 public:
  explicit HttpClient(const HttpSettings& settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fetches url into *body (only a 200 answer's body; *body is empty after a
  // failure). An answer over limit bytes fails with
  // VURRELAY_STATUS_TRANSFER_FAILED and overLimit.
  HttpResult FetchToMemory(const std::string& url, size_t limit, std::string* body,
                           const HttpProgress& progress = HttpProgress());

  // Fetches url into the open file fd, which holds the first offset bytes of
  // it (a part): with offset > 0 it asks for "Range: bytes=<offset>-". A 206
  // whose Content-Range continues at offset and runs to the end appends; a 200
  // empties the file and writes the whole body from byte 0 (restarted); a 206
  // that does not continue the part empties the file and fails with
  // VURRELAY_STATUS_TRANSFER_FAILED (restarted), so that the next try asks
  // for the whole. A 416 is VURRELAY_STATUS_HTTP_ERROR with httpStatus 416 and
  // the file untouched (total from "Content-Range: bytes */<size>" when
  // given); no other error answer touches the file either. What was written
  // stays when the fetch fails or is cancelled. fd must be open for writing;
  // bytes go to their place with pwrite (its file offset is not used).
  HttpResult FetchToFile(const std::string& url, int fd, uint64_t offset,
                         const HttpProgress& progress = HttpProgress());

 private:
  HttpResult Perform(const std::string& url, HttpTransfer* transfer, uint64_t rangeFrom,
                     const HttpProgress& progress);
  // Writes the failure's diagnostic line and returns result.
  HttpResult Fail(const std::string& url, HttpResult result) const;
  // The text with the proxy password, wherever it appears, as "***".
  std::string Scrub(std::string text) const;
  // CURLOPT_SSL_CTX_FUNCTION: the extra authorities and the host to name.
  static int SetUpTls(CURL* curl, void* sslContext, void* setup);

  struct Global {
    Global();
    ~Global();
  };
  struct Cleanup {
    void operator()(CURL* curl) const;
  };

  // What a new TLS connection is set up with (CURLOPT_SSL_CTX_DATA).
  struct TlsSetup {
    const HttpCertificates* certificates = nullptr;
    bool checkHost = false;  // OpenSSL checks the name, so a mismatch is told apart
    std::string host;        // of the fetch under way
  };

  Global m_global;
  HttpSettings m_settings;
  HttpCertificates m_certificates;
  TlsSetup m_tls;
  std::unique_ptr<CURL, Cleanup> m_curl;
  bool m_configured = false;  // the handle took every setting
  char m_error[256] = {};     // libcurl's error buffer (CURL_ERROR_SIZE)
};

}  // namespace vurrelay
