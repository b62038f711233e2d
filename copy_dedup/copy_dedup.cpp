// copy_dedup.cpp - query_copy_file: argument checks, copy name and the decision
// between a missing copy, a fresh record and a record to rewrite.
#include "copy_dedup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "copy_name.h"
#include "file_path.h"
#include "meta_file.h"

extern "C" COPY_DEDUP_API const uint32_t _lib_version = 1;

namespace copy_dedup {
namespace {

constexpr std::uint64_t kMaxKind = 4;
constexpr std::size_t kMaxLabelLength = 64;

// True when the copy can be opened for reading. O_NONBLOCK changes nothing for a
// regular file but keeps a FIFO in its place from stalling the caller.
bool CopyExists(const FilePath& copy) noexcept {
  if (!copy.ok()) return false;
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The decision for one key whose file names are known.
std::uint32_t QueryCopyFile(const char* dir, const char* copy_file_name, const char* meta_file_name,
                            std::uint64_t minutes) noexcept {
  const FilePath copy(dir, copy_file_name);
  const FilePath meta(dir, meta_file_name);
  if (!CopyExists(copy)) {
    return meta.ok() && CreateMetaFile(meta.c_str()) ? COPY_DEDUP_NO_COPY
                                                     : COPY_DEDUP_META_WRITE_FAILED;
  }
  if (!meta.ok()) return COPY_DEDUP_META_WRITE_FAILED;
  return CheckMetaFile(meta.c_str(), minutes);
}

}  // namespace
}  // namespace copy_dedup

extern "C" COPY_DEDUP_API uint32_t query_copy_file(const char* dir, const unsigned char* hash1,
                                                   const unsigned char* hash2, uint64_t kind,
                                                   const char* label, uint64_t minutes,
                                                   uint64_t* name_len, char* name_buf) {
  using namespace copy_dedup;
  if (dir == nullptr || hash1 == nullptr || hash2 == nullptr || label == nullptr ||
      name_len == nullptr) {
    return COPY_DEDUP_INVALID_ARGUMENT;
  }
  if (kind > kMaxKind) return COPY_DEDUP_INVALID_ARGUMENT;
  if (name_buf == nullptr || *name_len < totalCopyNameByteLen) {
    *name_len = totalCopyNameByteLen;
    return COPY_DEDUP_BUFFER_TOO_SMALL;
  }
  // Bounded, so that an over-long label is not scanned to its end.
  const std::size_t label_len = ::strnlen(label, kMaxLabelLength + 1);
  if (label_len > kMaxLabelLength) return COPY_DEDUP_INVALID_ARGUMENT;

  unsigned char digest[kDigestSize];
  if (!HashCopyKey(hash1, hash2, kind, label, label_len, digest)) {
    return COPY_DEDUP_HASH_FAILED;
  }
  char name[kCopyNameLength + 1];
  GetSha1String(digest, name);

  // NAME ".meta" and its NUL are exactly totalCopyNameByteLen bytes.
  char copy_file_name[totalCopyNameByteLen];
  char meta_file_name[totalCopyNameByteLen];
  std::memcpy(copy_file_name, name, kCopyNameLength);
  std::memcpy(copy_file_name + kCopyNameLength, ".qtn", sizeof ".qtn");
  std::memcpy(meta_file_name, name, kCopyNameLength);
  std::memcpy(meta_file_name + kCopyNameLength, ".meta", sizeof ".meta");
  const std::uint32_t code = QueryCopyFile(dir, copy_file_name, meta_file_name, minutes);
  std::memcpy(name_buf, name, sizeof name);
  return code;
}
