// A network source: an http:// or https:// base URL with the folder layout
// under it ("<base>/catalog.txt", "<base>/catalog.txt.sig", each package at
// "<base>/<package path>"), fetched with one HttpClient per operation so that
// its fetches share one connection.
#pragma once

#include <memory>
#include <string>

#include "http_client.h"
#include "http_retry.h"
#include "http_settings.h"
#include "source_reader.h"

namespace vurrelay {

// True when the base URL can take package paths: a host, no blank or control
// character, no query or fragment.
bool ValidNetworkBase(const std::string& url);

// The path with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and
// "/" written as %XX.
std::string EscapeUrlPath(const std::string& path);

// A failure of a network fetch (connection, stall, HTTP error, busy, TLS,
// proxy, cut transfer): the next source offering the same thing is tried.
bool IsNetworkFailure(VURRELAY_Status status);

class HttpSource : public SourceReader {
 public:
  HttpSource(std::string url, const HttpSettings& settings, const HttpRetryPolicy& policy);

  const std::string& Url() const override { return m_url; }
  bool Network() const override { return true; }
  // A 404 (or 410) is VURRELAY_STATUS_NOT_FOUND, an answer over limit
  // VURRELAY_STATUS_BAD_CATALOG, other failures the fetch's status.
  VURRELAY_Status ReadFile(const std::string& relative, size_t limit, std::string* bytes) override;
  VURRELAY_Status CheckPackage(const std::string&) override { return VURRELAY_STATUS_SUCCESS; }
  bool IsHeldFile(const std::string&, int, const std::string&) override { return false; }
  // Network packages go through FetchPackage into a part file.
  VURRELAY_Status CopyPackage(const std::string&, PackageWriter*) override {
    return VURRELAY_STATUS_INVALID_ARGUMENT;
  }
  HttpResult FetchPackage(const std::string& relative, int fd,
                          const HttpProgress& progress) override;

 private:
  std::string Resource(const std::string& relative) const;
  HttpClient* Client();

  std::string m_url;
  std::string m_base;  // m_url without its trailing "/"
  HttpSettings m_settings;
  HttpRetryPolicy m_policy;
  std::unique_ptr<HttpClient> m_client;  // made at the first fetch
};

}  // namespace vurrelay
