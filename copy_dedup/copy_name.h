// copy_name.h - the copy name of a key: its SHA-1 as 40 upper-case hex characters.
#ifndef COPY_DEDUP_COPY_NAME_H
#define COPY_DEDUP_COPY_NAME_H

#include <cstddef>
#include <cstdint>

namespace copy_dedup {

constexpr std::size_t kKeyHashSize = 20;     // bytes of hash1 and of hash2
constexpr std::size_t kDigestSize = 20;      // SHA-1
constexpr std::size_t kCopyNameLength = 40;  // hex characters, without the NUL

// SHA-1 (OpenSSL) of the key bytes in this order: hash1 (20 bytes), hash2 (20 bytes),
// kind as an unsigned 64-bit little-endian integer, the label_len bytes of label.
// False when OpenSSL reports a failure; digest is then undefined.
bool HashCopyKey(const unsigned char* hash1, const unsigned char* hash2, std::uint64_t kind,
                 const char* label, std::size_t label_len,
                 unsigned char digest[kDigestSize]) noexcept;

// Writes the digest as upper-case hex, two characters per byte in digest order,
// followed by a NUL: kCopyNameLength + 1 bytes.
void GetSha1String(const unsigned char digest[kDigestSize],
                   char name[kCopyNameLength + 1]) noexcept;

}  // namespace copy_dedup

#endif
