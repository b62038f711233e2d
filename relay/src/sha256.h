// SHA-256 of data that arrives in pieces.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vurrelay {

class Sha256 {
 public:
  Sha256();
  // Adds size bytes; false when the digest cannot be computed.
  bool Update(const void* data, size_t size);
  // The digest of everything added, as 64 lowercase hexadecimal digits; ""
  // when it could not be computed. Ends the computation.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> m_context;
  bool m_ok = false;
};

// The digest (as Sha256::HexDigest gives it) of the open file fd from offset 0
// to its end, read with pread in large pieces; fd's offset is left as it is.
// "" when the file cannot be read.
std::string Sha256OfFile(int fd);

}  // namespace vurrelay
