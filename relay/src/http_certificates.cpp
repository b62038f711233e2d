/*
 * Parses extra PEM authorities once into owned X509 objects and later adds them to the store of a
 * given SSL_CTX, beside what it already holds. Reading is all or nothing: one damaged block leaves
 * the list empty. RequireHost does not depend on that list; it sets the expected host on a
 * context, so it has to run before the handshake verifies the chain.
 */
#include "http_certificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>

namespace vurrelay {
namespace {

struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

void HttpCertificates::Free::operator()(X509* certificate) const { X509_free(certificate); }

HttpCertificates::HttpCertificates(const std::string& pem) {
  if (pem.empty() || pem.size() > INT_MAX) return;
  // The BIO reads pem in place without copying it, and its length parameter is an int, hence the
  // INT_MAX limit above.
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  std::vector<std::unique_ptr<X509, Free>> read;
  for (;;) {
    std::unique_ptr<X509, Free> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    read.push_back(std::move(certificate));
  }
  // PEM_read_bio_X509 returns null at the end of the text as well as on damage; only the last
  // error tells them apart.
  const unsigned long error = ERR_peek_last_error();
  // The end of the text is the expected way out; anything else is damage.
  const bool clean = read.empty() ? false
                                  : (error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM &&
                                                    ERR_GET_REASON(error) == PEM_R_NO_START_LINE));
  // Left in the thread's queue, the error could be taken for that of a later OpenSSL call.
  ERR_clear_error();
  if (clean) m_certificates = std::move(read);
}

HttpCertificates::~HttpCertificates() = default;

bool HttpCertificates::AddTo(void* sslContext) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr) return false;
  // The store takes its own reference to each certificate, so this object keeps its own and can
  // fill further contexts.
  for (const auto& certificate : m_certificates) {
    // A certificate already in the store is no failure.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return false;
    }
  }
  return true;
}

bool HttpCertificates::RequireHost(void* sslContext, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslContext));
  // An empty name would make OpenSSL skip the host check, so it is an error.
  if (param == nullptr || host.empty()) return false;
  unsigned char address[16];
  // An address is matched against the certificate's IP entries, a name against its DNS names. The
  // parsed bytes are not used, only whether parsing succeeds.
  if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
      inet_pton(AF_INET6, host.c_str(), address) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace vurrelay
