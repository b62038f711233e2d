/* c_caller.h - a caller written in C (c_caller.c, compiled as C99), so that the tests
 * see the public header and the entry point as a C program does. */
#ifndef COPY_DEDUP_TESTS_C_CALLER_H
#define COPY_DEDUP_TESTS_C_CALLER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Queries the key (hash1 and hash2 all zero, kind 0, label "c") under the prefix dir
 * with minutes 5 and a buffer of COPY_DEDUP_NAME_BUFFER_SIZE bytes, or with no buffer
 * when name is null. Names the result through a switch on the codes: "fresh",
 * "refreshed", "no copy", "write failed", "invalid argument", "hash failed",
 * "buffer too small" or "unknown". The copy name is copied into name (41 bytes). */
const char* CCallerQuery(const char* dir, char* name);

/* _lib_version as the C caller reads it. */
unsigned long CCallerVersion(void);

#ifdef __cplusplus
}
#endif

#endif
