// Certificate authorities trusted on top of the system's, for HTTPS sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace vurrelay {

class HttpCertificates {
 public:
  // Reads every certificate of the PEM text. Text that holds no certificate,
  // or a damaged one, adds nothing: the system's authorities still apply, so a
  // server only the text's authorities would vouch for is refused.
  explicit HttpCertificates(const std::string& pem);
  ~HttpCertificates();
  HttpCertificates(const HttpCertificates&) = delete;
  HttpCertificates& operator=(const HttpCertificates&) = delete;

  size_t Count() const { return m_certificates.size(); }

  // Adds the certificates to the store of an OpenSSL SSL_CTX (passed as void*
  // the way libcurl hands it to CURLOPT_SSL_CTX_FUNCTION). False on failure.
  bool AddTo(void* sslContext) const;

  // Makes OpenSSL's own check of the chain require that the certificate names
  // host (a name, or an IPv4 or IPv6 address without brackets), so that a
  // certificate of another host fails with X509_V_ERR_HOSTNAME_MISMATCH.
  static bool RequireHost(void* sslContext, const std::string& host);

 private:
  struct Free {
    void operator()(X509* certificate) const;
  };
  std::vector<std::unique_ptr<X509, Free>> m_certificates;
};

}  // namespace vurrelay
