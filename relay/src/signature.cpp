/*
 * Reads Ed25519 keys from PEM text and uses them to sign data or check a signature through
 * OpenSSL. ReadKey is the shared entry: it yields a key of the right type or null, and each caller
 * turns null into false. Keys, contexts and BIOs sit in unique_ptr with the deleters below, so
 * early returns free them.
 */
#include "signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace vurrelay {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// The Ed25519 key in pem, public or private; null when there is none.
Key ReadKey(const std::string& pem, bool isPrivate) {
  // BIO_new_mem_buf takes an int length and treats a negative one as "measure the string", so a
  // larger size must not reach the cast.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // A null password callback would prompt on the terminal for an encrypted key.
  pem_password_cb* noPassword = [](char*, int, int, void*) { return 0; };
  Key key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr)
                    : PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassword, nullptr));
  ERR_clear_error();  // a failed read leaves its reasons queued
  // PEM can equally hold an RSA or EC key; those parse but are refused here.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

}  // namespace

bool IsEd25519PublicKey(const std::string& pem) { return ReadKey(pem, false) != nullptr; }

bool VerifySignature(const std::string& pem, const std::string& data,
                     const std::string& signature) {
  if (signature.size() != kSignatureSize) return false;
  const Key key = ReadKey(pem, false);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must stay null, and the data goes in with
  // one call rather than in pieces.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, hence
  // the comparison with 1 rather than a test for non-zero.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

bool SignData(const std::string& pem, const std::string& data, std::string* signature) {
  const Key key = ReadKey(pem, true);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  std::vector<unsigned char> bytes(kSignatureSize);
  // On entry length is the room in bytes, on return the count written.
  size_t length = bytes.size();
  if (EVP_DigestSign(context.get(), bytes.data(), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != kSignatureSize)
    return false;
  // Reached only on success, so a failed call leaves the caller's string as it was.
  signature->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace vurrelay
