/* copy_dedup.h - names copies of files by a key and keeps their meta records fresh.
 *
 * A caller keeps copies of files in a directory. Each copy is identified by a key
 * (two 20-byte values, a kind 0..4 and a label of at most 64 bytes). query_copy_file
 * turns the key into the copy name, the SHA-1 of the key as 40 upper-case hex
 * characters, reports whether DIR NAME ".qtn" exists and whether the 12-byte record in
 * DIR NAME ".meta" is still fresh, and rewrites that record when it is not. DIR is
 * used as a plain prefix: no "/" is inserted, so it normally ends with one.
 *
 * The library never creates, reads or deletes the copy itself, keeps no state between
 * calls and logs nothing. Calls are safe from several threads, also for one key.
 */
// The names in this header are the C interface its callers link against:
// they keep their spelling whatever the house style says.
#ifndef COPY_DEDUP_H
#define COPY_DEDUP_H

/* <stdint.h> in C++ too: the macros below name uint32_t without std::. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define COPY_DEDUP_API __attribute__((visibility("default")))
#else
#define COPY_DEDUP_API
#endif

/* Result codes, of type uint32_t. Codes beginning with hex 2 are success; codes
 * beginning with hex E have the top two bits set and mean a failure or a missing copy.
 * They are macros so that a C caller can use them in case labels and other constant
 * expressions, which a const object cannot be in C. */

/* The copy exists and its meta record is valid and fresh; the meta file is untouched. */
#define COPY_DEDUP_FRESH ((uint32_t)0x20000002u)
/* The copy exists, but its meta record was missing, unreadable, short, invalid or no
 * longer fresh; it has been rewritten with the current time. */
#define COPY_DEDUP_REFRESHED ((uint32_t)0x20000003u)
/* The copy does not exist (cannot be opened for reading); the meta record has been
 * written with the current time. */
#define COPY_DEDUP_NO_COPY ((uint32_t)0xE0000001u)
/* A null pointer argument, kind above 4 or a label longer than 64 bytes. No file is
 * touched and neither *name_len nor name_buf is written. */
#define COPY_DEDUP_INVALID_ARGUMENT ((uint32_t)0xE0000003u)
/* The SHA-1 computation failed. No file is touched, name_buf is not written. */
#define COPY_DEDUP_HASH_FAILED ((uint32_t)0xE0000005u)
/* name_buf is null or *name_len is below totalCopyNameByteLen; *name_len has been set
 * to totalCopyNameByteLen so that the caller can retry. */
#define COPY_DEDUP_BUFFER_TOO_SMALL ((uint32_t)0xE0000006u)
/* The meta record had to be written and the write failed; the copy name is still
 * delivered and an earlier meta file, if any, is left as it was. */
#define COPY_DEDUP_META_WRITE_FAILED ((uint32_t)0xE0000007u)

/* The least size of the caller's name buffer. Only the 40 characters of the copy
 * name and a terminating NUL (41 bytes) are ever written into it.
 * COPY_DEDUP_NAME_BUFFER_SIZE is the same value as a constant expression, for array
 * sizes in C ("char name[COPY_DEDUP_NAME_BUFFER_SIZE];"). */
#define COPY_DEDUP_NAME_BUFFER_SIZE 46u
static const uint64_t totalCopyNameByteLen = COPY_DEDUP_NAME_BUFFER_SIZE;

/* The library's interface version: 1. */
COPY_DEDUP_API extern const uint32_t _lib_version;

/* Derives the copy name of the key (hash1, hash2, kind, label), tests the copy
 * DIR NAME ".qtn" and judges or writes the meta file DIR NAME ".meta".
 *
 *   dir       directory prefix, NUL-terminated
 *   hash1     20 bytes, first part of the key
 *   hash2     20 bytes, second part of the key
 *   kind      third part of the key, 0 to 4
 *   label     NUL-terminated text of at most 64 bytes (the NUL is not hashed)
 *   minutes   how many whole minutes a meta record stays fresh
 *   name_len  in: the size of name_buf; set to totalCopyNameByteLen only when the
 *             result is COPY_DEDUP_BUFFER_TOO_SMALL, otherwise left alone
 *   name_buf  receives the copy name and a NUL whenever the result is
 *             COPY_DEDUP_FRESH, COPY_DEDUP_REFRESHED, COPY_DEDUP_NO_COPY or
 *             COPY_DEDUP_META_WRITE_FAILED
 *
 * Arguments are checked in this order, the first failure deciding: null dir, hash1,
 * hash2, label or name_len; kind above 4; null name_buf or a size below 46; a label
 * longer than 64 bytes.
 */
COPY_DEDUP_API uint32_t query_copy_file(const char* dir, const unsigned char* hash1,
                                        const unsigned char* hash2, uint64_t kind,
                                        const char* label, uint64_t minutes, uint64_t* name_len,
                                        char* name_buf);

#ifdef __cplusplus
}
#endif

#endif /* COPY_DEDUP_H */
