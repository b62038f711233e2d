/*
 * Feeds bytes to OpenSSL's SHA-256 piece by piece and turns the result into hexadecimal text, with
 * m_ok carrying any failure forward from construction to the digest.
 */
#include "sha256.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vurrelay {

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  m_ok = m_context != nullptr && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::Update(const void* data, size_t size) {
  // Once m_ok is false OpenSSL is no longer called, so a context that failed to allocate is never
  // used.
  m_ok = m_ok && EVP_DigestUpdate(m_context.get(), data, size) == 1;
  return m_ok;
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!m_ok || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1 || length != 32) {
    m_ok = false;
    return "";
  }
  // A finalised context takes no more data; later calls now fail instead.
  m_ok = false;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::string Sha256OfFile(int fd) {
  // Large enough to keep the calls few, small enough to stay in the cache
  // between the read and the hash.
  constexpr size_t kPiece = 256 * 1024;
  std::vector<unsigned char> buffer(kPiece);
  Sha256 hash;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    // An interrupted read added nothing, so the same offset is read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) return hash.HexDigest();
    if (!hash.Update(buffer.data(), static_cast<size_t>(n))) return "";
    offset += n;
  }
}

}  // namespace vurrelay
