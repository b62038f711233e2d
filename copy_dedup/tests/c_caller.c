/* c_caller.c - see c_caller.h. Compiled as strict C99: the codes must work as case
 * labels and the buffer size as a file-scope array bound, which needs integer constant
 * expressions. */
#include "c_caller.h"

#include <string.h>

#include "copy_dedup.h"

struct name_buffer {
  char bytes[COPY_DEDUP_NAME_BUFFER_SIZE];
};

const char* CCallerQuery(const char* dir, char* name) {
  static const unsigned char zero[20] = {0};
  struct name_buffer buf;
  uint64_t size = sizeof buf.bytes;
  const uint32_t code = query_copy_file(dir, zero, zero, 0, "c", 5, &size, name ? buf.bytes : NULL);
  switch (code) {
    case COPY_DEDUP_FRESH:
      memcpy(name, buf.bytes, 41);
      return "fresh";
    case COPY_DEDUP_REFRESHED:
      memcpy(name, buf.bytes, 41);
      return "refreshed";
    case COPY_DEDUP_NO_COPY:
      memcpy(name, buf.bytes, 41);
      return "no copy";
    case COPY_DEDUP_META_WRITE_FAILED:
      memcpy(name, buf.bytes, 41);
      return "write failed";
    case COPY_DEDUP_INVALID_ARGUMENT:
      return "invalid argument";
    case COPY_DEDUP_HASH_FAILED:
      return "hash failed";
    case COPY_DEDUP_BUFFER_TOO_SMALL:
      return size == totalCopyNameByteLen ? "buffer too small" : "unknown";
    default:
      return "unknown";
  }
}

unsigned long CCallerVersion(void) { return (unsigned long)_lib_version; }
