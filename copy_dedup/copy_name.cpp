// copy_name.cpp - hashing the key with OpenSSL's SHA-1 and spelling the digest.
#include "copy_name.h"

#include <openssl/sha.h>

namespace copy_dedup {

// The key is streamed into one SHA-1 digest, which the second function then spells as text.
bool HashCopyKey(const unsigned char* hash1, const unsigned char* hash2, std::uint64_t kind,
                 const char* label, std::size_t label_len,
                 unsigned char digest[kDigestSize]) noexcept {
  unsigned char kind_le[8];
  // Shifting fixes the byte order on any host: kind 3 gives 03, then seven zero bytes.
  for (int i = 0; i < 8; ++i) kind_le[i] = static_cast<unsigned char>(kind >> (8 * i));

  SHA_CTX ctx;
  // Only label varies in length, so hashing it last keeps different keys from giving the same
  // bytes.
  return SHA1_Init(&ctx) > 0 && SHA1_Update(&ctx, hash1, kKeyHashSize) > 0 &&
         SHA1_Update(&ctx, hash2, kKeyHashSize) > 0 &&
         SHA1_Update(&ctx, kind_le, sizeof kind_le) > 0 &&
         SHA1_Update(&ctx, label, label_len) > 0 && SHA1_Final(digest, &ctx) > 0;
}

void GetSha1String(const unsigned char digest[kDigestSize],
                   char name[kCopyNameLength + 1]) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    // High nibble first: 0xA7 becomes A, then 7.
    name[2 * i] = kHex[digest[i] >> 4];
    name[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  name[kCopyNameLength] = '\0';
}

}  // namespace copy_dedup
