/*
 * vurrelay.h: the C interface of libvurrelay, the update-relay library.
 *
 * A relay context works on one repository directory. Update sources are
 * directories (an absolute path or a "file:///abs/dir" URL) or network sources
 * ("http://host[:port]/path" or "https://host[:port]/path", see "Network
 * sources" below) holding a "catalog.txt"; the library lists what they offer
 * (VURRELAY_GetInformation),
 * copies the chosen component packages into the repository (VURRELAY_Duplicate)
 * and unpacks one component's package from the repository
 * (VURRELAY_ExportComponent).
 *
 * Catalogue format ("catalog.txt" of a source and of a repository): "#" starts
 * a comment line, blank lines are skipped, and each other line is one entity,
 * fields separated by blanks:
 *   product   <klass> <type> <language> <platform> <region> <oem> <major> <minor> <build>
 * <revision> component <the same ten numbers> <package file> [<size> <sha256>] serial    <n>
 *   expires   <unix time>
 * A component belongs to the product line above it; its package file (a ZIP
 * archive) is relative to the catalogue's directory and must stay inside it
 * (no ".." part). The package file is the rest of the line (it may hold
 * blanks), except that when the rest holds at least three blank-separated
 * words and the last two are a decimal number and 64 hexadecimal digits, they
 * are the package's size in bytes and its SHA-256. "serial" (a non-negative
 * integer) and "expires" (seconds since 1970) are optional, may stand on any
 * line, and may each appear once (a second one is malformed). Catalogues
 * without them read as before.
 *
 * Repository layout: "<repository>/catalog.txt" (with size and SHA-256 of the
 * packages copied from listed entries; no serial or expiry),
 * "<repository>/server.ini" (sections "[PATTERN]", "[ENGINE]",
 * "[All_Product]"), the copied packages in "<repository>/packages/",
 * "<repository>/.vurrelay.serials" (below) and "<repository>/partial/" (mode
 * 0700: network packages while they arrive, see "Network sources").
 *
 * Trust. "catalog.txt.sig" beside a catalogue holds a detached Ed25519
 * signature (64 raw bytes) over the exact bytes of "catalog.txt"; it is valid
 * when one trusted key verifies it. The tool "vurrelay-publish SOURCE_DIR
 * KEY.pem" (installed in "<prefix>/bin") fills in size and SHA-256 of every
 * component line, raises the serial by one ("serial 1" when there is none)
 * and writes the signature with an Ed25519 private key made by
 * "openssl genpkey -algorithm ed25519". The rules, checked on every call:
 * - A catalogue from a network source must carry a valid signature when bit 1
 *   of httpslevel is set; one from a folder source whenever a
 *   "catalog.txt.sig" is there or a trusted key is configured (a signature
 *   with no trusted key configured cannot be verified and is refused):
 *   VURRELAY_STATUS_UNSIGNED_CATALOG.
 * - An "expires" time in the past: VURRELAY_STATUS_EXPIRED_CATALOG.
 * - A serial lower than the highest one the repository accepted from the same
 *   source URL (a catalogue without a serial counts as 0):
 *   VURRELAY_STATUS_OLD_CATALOG. A copy (VURRELAY_Duplicate) that accepts a
 *   catalogue raises the serial held in "<repository>/.vurrelay.serials"
 *   (lines "<serial> <url>", the URL without credentials; written by a
 *   temporary file and a rename); a list only reads it. A repository copied
 *   elsewhere keeps it.
 * - A package listed with size and SHA-256 is checked while it is copied; one
 *   that differs is removed before it gets its name:
 *   VURRELAY_STATUS_PACKAGE_MISMATCH. From a network source with bit 2 of
 *   httpslevel, a package listed without them is refused:
 *   VURRELAY_STATUS_PACKAGE_UNLISTED.
 * - With enable_check_file_type_blacklist on, a copied package holding an
 *   entry whose name ends in one of the file_type_blacklist extensions is
 *   refused before it gets its name (VURRELAY_STATUS_BLACKLISTED); a package
 *   that is no readable ZIP archive then gives VURRELAY_STATUS_BAD_PACKAGE.
 * A source whose catalogue fails a rule is skipped and the next source offering
 * the product answers; a package refused by a rule is taken from the next
 * source offering the same component (same identity and version). A refusal
 * is never an empty success: when no source is left for a requested product
 * (in a list as in a copy) the call fails with the status of the last refusal.
 * A missing or malformed catalogue of a folder source still fails the whole
 * call. Each refusal writes one diagnostic line.
 *
 * Network sources. The layout under the base URL is the folder layout:
 * "<base>/catalog.txt", "<base>/catalog.txt.sig" (a 404 means none) and each
 * package at "<base>/<package path>" (its bytes URL-escaped). A base URL
 * without a host, or with a blank, a control character, "?" or "#", is
 * VURRELAY_STATUS_INVALID_ARGUMENT. The source's proxy record is used (see
 * VURRELAY_Proxy); proxies named by the environment are not. Redirects are not
 * followed. One connection is reused for all fetches from one source in one
 * call. Each fetch is tried "retries" times (relay.conf) with a short pause in
 * between; a 429 or 503 with Retry-After of at most 60 s is waited for once.
 * A fetch that fails ends with one of these statuses (and one diagnostic line
 * with the URL without credentials, the HTTP status and the transport's error
 * text):
 *   VURRELAY_STATUS_UNTRUSTED_CERTIFICATE  the certificate is not trusted by the
 *                                          system's CAs nor "ca.pem" (bit 4)
 *   VURRELAY_STATUS_HOST_MISMATCH          the certificate does not name the host
 *                                          (bit 8)
 *   VURRELAY_STATUS_CONNECT_FAILED         no connection within connect_timeout,
 *                                          refused, or the host not resolved
 *   VURRELAY_STATUS_STALLED                nothing received for stall_timeout
 *   VURRELAY_STATUS_HTTP_ERROR             an HTTP status of 300 or more (404
 *                                          of catalog.txt: VURRELAY_STATUS_NOT_FOUND)
 *   VURRELAY_STATUS_PROXY_FAILED           the proxy is unreachable or refuses
 *                                          the request or the credentials
 *   VURRELAY_STATUS_SOURCE_BUSY            429 or 503 after the one wait
 *   VURRELAY_STATUS_TRANSFER_FAILED        the transfer was cut or damaged
 * A catalog.txt over 16 MiB is VURRELAY_STATUS_BAD_CATALOG. A network source
 * whose catalogue fails so (or is missing) is skipped like one refused by a
 * rule, and so is a source whose package fetch fails: the next source offering
 * the product or the component is tried, and with none left the call fails
 * with the last of these statuses. A network package is fetched into
 * "<repository>/partial/<part>" (the part's name holds the component's
 * identity and the package's SHA-256, or its version when unlisted), never
 * under its final name; a cut or cancelled transfer leaves the part there and
 * the next copy of the same package continues it with a Range request (an
 * answer of 200 starts it again from byte 0; a 416 has the part checked as it
 * is). The complete part is checked (size and SHA-256 when listed, then the
 * blacklist), removed when it fails, else renamed into "packages/". The
 * folder "partial/" must belong to the relay's user and be closed to group and
 * others, else the copy fails with VURRELAY_STATUS_NOT_A_REPOSITORY.
 *
 * Configuration: the folder "/etc/vurrelay", or the one the environment
 * variable VURRELAY_CONFIG_DIR names (read at every call), holds
 * "keys/<name>.pem" (the trusted Ed25519 public keys, as "openssl pkey -pubout"
 * writes them), "ca.pem" (CA certificates trusted on top of the system's for
 * network sources) and "relay.conf" ("key=value" lines, "#" comments:
 * connect_timeout seconds, default 15; stall_timeout seconds without a
 * received byte, default 30; retries per source, default 2). The folder is
 * reached by its path (a link there is the administrator's choice); below it
 * no link is followed. The folder, "keys/" and each file count only when owned
 * by root or the effective user and writable by neither group nor others
 * (judged on the opened file); otherwise they are ignored with a diagnostic
 * line and the defaults apply. A missing folder means no keys and the
 * defaults. An unknown key or a bad value in relay.conf gives a diagnostic
 * line and keeps the default.
 *
 * Diagnostic output: the details of a failure (which source, without
 * credentials, and which rule) go to standard error, one line each, led by
 * "vurrelay: ", control characters escaped.
 *
 * Strings are NUL-terminated wchar_t strings (4 bytes per character). Statuses
 * greater than 0 are success, 0 or less failure. All functions may be called
 * from any thread, but one context must not be used by two threads at once.
 * Event callbacks run synchronously on the thread that called the operation.
 * Access to a repository is serialised across processes and threads with an
 * exclusive flock on "<repository>/.vurrelay.lock", created owner-only when
 * missing (the kernel releases it when its holder dies); one repository never
 * waits for another, and a callback may start another operation on the same
 * repository. A call waits for another holder at most 60 s (the milliseconds
 * in the environment variable VURRELAY_LOCK_WAIT_MS, when set), then fails
 * with VURRELAY_STATUS_REPOSITORY_BUSY. The library uses no named semaphore.
 *
 * Sources may belong to other users: a package path (and "catalog.txt") must
 * stay inside its source folder, following only links that stay inside, and
 * end at a regular file, else VURRELAY_STATUS_UNSAFE_SOURCE. Inside the
 * repository no link is followed: files are replaced through a temporary name
 * and a rename, and "packages/" must be a real folder.
 *
 * The record layouts (sizes and offsets) are part of the interface; they are
 * given for x86-64 (LP64) and checked at compile time below.
 */
// The names in this header are the C interface its callers link against:
// they keep their spelling whatever the house style says.
#ifndef VURRELAY_H
#define VURRELAY_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VURRELAY_API __attribute__((visibility("default")))
#else
#define VURRELAY_API
#endif

/* ---------------------------------------------------------------- statuses */

/* Greater than 0 is success, 0 or less is failure. */
typedef int VURRELAY_Status;

enum {
  VURRELAY_STATUS_SUCCESS = 1,           /* "success" */
  VURRELAY_STATUS_FAILED = 0,            /* "failed" (no more precise reason) */
  VURRELAY_STATUS_INVALID_ARGUMENT = -1, /* "invalid argument" */
  VURRELAY_STATUS_NOT_FOUND = -2,        /* "not found" */
  VURRELAY_STATUS_IO_ERROR = -3,         /* "I/O error" */
  VURRELAY_STATUS_OUT_OF_MEMORY = -4,    /* "out of memory" */
  VURRELAY_STATUS_CANCELLED = -5,        /* "cancelled" */
  VURRELAY_STATUS_NOT_A_REPOSITORY = -6, /* "not a repository" */
  VURRELAY_STATUS_BAD_CATALOG = -7,      /* "malformed catalog.txt" */
  VURRELAY_STATUS_BAD_PACKAGE = -8,      /* "damaged package" */
  VURRELAY_STATUS_UNSAFE_ENTRY = -9,     /* "package entry outside the destination" */
  VURRELAY_STATUS_LOCK_FAILED = -10,     /* "repository lock unavailable" */
  VURRELAY_STATUS_REPOSITORY_BUSY = -11, /* "repository in use" */
  VURRELAY_STATUS_UNSAFE_SOURCE =
      -12, /* "source file leaves the source or is not a regular file" */
  /* Catalogue and package checks (see "Trust" above). */
  VURRELAY_STATUS_UNSIGNED_CATALOG =
      -13,                           /* "catalog.txt lacks a valid signature by a trusted key" */
  VURRELAY_STATUS_OLD_CATALOG = -14, /* "older than the catalogue already held" */
  VURRELAY_STATUS_EXPIRED_CATALOG = -15, /* "catalogue expired" */
  VURRELAY_STATUS_PACKAGE_MISMATCH =
      -16, /* "package differs from its size or SHA-256 in catalog.txt" */
  VURRELAY_STATUS_PACKAGE_UNLISTED =
      -17, /* "package not listed with size and SHA-256 in catalog.txt" */
  /* Network sources. */
  VURRELAY_STATUS_UNTRUSTED_CERTIFICATE = -18, /* "server certificate not trusted" */
  VURRELAY_STATUS_HOST_MISMATCH = -19,         /* "server certificate does not name the host" */
  VURRELAY_STATUS_CONNECT_FAILED = -20,        /* "cannot connect to the source" */
  VURRELAY_STATUS_STALLED = -21,               /* "source sent nothing for too long" */
  VURRELAY_STATUS_HTTP_ERROR = -22,            /* "source answered with an HTTP error" */
  VURRELAY_STATUS_PROXY_FAILED = -23,    /* "proxy refused the connection or the credentials" */
  VURRELAY_STATUS_SOURCE_BUSY = -24,     /* "source busy (429 or 503), retry later" */
  VURRELAY_STATUS_TRANSFER_FAILED = -25, /* "transfer from the source failed" */
  /* Package contents. */
  VURRELAY_STATUS_BLACKLISTED = -26 /* "package holds a file of a blacklisted type" */
};

/* Longest status text in wide characters, without the terminating NUL. */
#define VURRELAY_STATUS_TEXT_MAX 63

/* ----------------------------------------------------------------- records */

/* 32 bytes. */
typedef struct VUR_Version {
  uint64_t major;
  uint64_t minor;
  uint64_t build;
  uint64_t revision;
} VUR_Version;

/* 56 bytes: an entity, a product or a component. -1 in language, platform,
 * region or oem of a request means "any". */
typedef struct VURRELAY_EntityItem {
  int32_t klass;       /* offset 0: class of the entity */
  int32_t type;        /* offset 4 */
  int32_t language;    /* offset 8 */
  int32_t platform;    /* offset 12 */
  int32_t region;      /* offset 16 */
  int32_t oem;         /* offset 20 */
  VUR_Version version; /* offset 24 */
} VURRELAY_EntityItem;

/* 72 bytes. In a request, components null with componentCount 0 stands for all
 * of the product's components; otherwise for those whose klass and type match
 * an entry of the list. */
typedef struct VURRELAY_Product {
  VURRELAY_EntityItem entity;      /* offset 0 */
  VURRELAY_EntityItem* components; /* offset 56 */
  uint64_t componentCount;         /* offset 64 */
} VURRELAY_Product;

/* 16 bytes. Allocated by the library (one allocation for the record, its
 * products and their components), owned by it until VURRELAY_DestroyData. */
typedef struct VURRELAY_Information {
  VURRELAY_Product* products; /* offset 0 */
  uint64_t productCount;      /* offset 8 */
} VURRELAY_Information;

/* 40 bytes. The proxy a network source is reached through (ignored for folder
 * sources; a null or empty host means none): type 0 an HTTP proxy (a plain GET
 * for "http://" sources, a CONNECT tunnel for "https://"), type 1 a SOCKS5
 * proxy that resolves the host name. user and password (null: none) are sent
 * as Basic or SOCKS5 credentials; the password reaches no diagnostic line,
 * event, status text or file. */
typedef struct VURRELAY_Proxy {
  uint32_t type;        /* offset 0: 0 or 1 */
  uint32_t padding0;    /* offset 4 */
  wchar_t* host;        /* offset 8 */
  uint16_t port;        /* offset 16 */
  uint16_t padding1[3]; /* offset 18 */
  wchar_t* user;        /* offset 24 */
  wchar_t* password;    /* offset 32 */
} VURRELAY_Proxy;

/* 32 bytes. url: "file:///abs/dir", "/abs/dir", "http://host[:port]/path" or
 * "https://host[:port]/path"; a null url is skipped. */
typedef struct VURRELAY_Source {
  wchar_t* url;          /* offset 0 */
  uint8_t reserved[16];  /* offset 8: always zero */
  VURRELAY_Proxy* proxy; /* offset 24: null when none */
} VURRELAY_Source;

/* ------------------------------------------------------------------ events */

typedef enum VURRELAY_EventType {
  VURRELAY_EVENT_DOWNLOAD = 0,      /* "download": all done; total = packages selected,
                                       finished = packages copied */
  VURRELAY_EVENT_PROGRESS = 1,      /* "progress": information = package name,
                                       total = its size, finished = bytes so far
                                       (at least every 64 KiB and at the end) */
  VURRELAY_EVENT_REMOVEBEGIN = 2,   /* "removebegin": an older package of the same
                                       component is about to be deleted
                                       (information = its name) */
  VURRELAY_EVENT_REMOVEFAILED = 3,  /* "removefailed": deleting it failed */
  VURRELAY_EVENT_DOWNLOADBEGIN = 4, /* "downloadbegin": information = package name,
                                       total = its size, finished = 0 */
  VURRELAY_EVENT_DOWNLOADEND = 5    /* "downloadend": information = package name,
                                       total = finished = its size */
} VURRELAY_EventType;

#define VURRELAY_EVENT_COUNT 6

/* 24 bytes. Valid only during the callback. */
typedef struct VURRELAY_EventMessage {
  const wchar_t* information; /* offset 0: may be null */
  uint64_t total;             /* offset 8 */
  uint64_t finished;          /* offset 16 */
} VURRELAY_EventMessage;

/* Returns 1 to go on; 0 cancels the running operation: the partial package is
 * removed (from a network source it stays in "partial/" for the next copy to
 * continue; a transfer under way ends within a second), nothing more is
 * copied and the operation returns
 * VURRELAY_STATUS_CANCELLED (the answer to "download" and "removefailed" cannot
 * undo what is done, so it is ignored there). message may be null. */
typedef int (*VURRELAY_EventCallback)(VURRELAY_EventType type, VURRELAY_EventMessage* message,
                                      void* user);

/* ----------------------------------------------------------------- options */

/* Option ids for VURRELAY_SetOption / VURRELAY_SetStringOption:
 * - maxbandwidth: bytes per second of a copy (from folder and network sources
 *   alike), 0 or less: unlimited.
 * - httpslevel: a bit mask, 15 (all on) when unset: 1 a network source's
 *   catalogue must be signed by a trusted key; 2 a network source's package
 *   must be listed with size and SHA-256 (and match them); 4 the server's
 *   certificate is verified (by the system's CAs and "ca.pem"); 8 the
 *   certificate must name the host.
 * - enable_check_file_type_blacklist (boolean, off when unset) and
 *   file_type_blacklist (string): extensions separated by ";" or ",", with or
 *   without a leading ".", compared without case; see "Trust" above.
 * - buildpatch, maxmerge, diffcount, keepcount: accepted and kept, without
 *   effect.
 * Any other id is stored and otherwise ignored. */
enum {
  VURRELAY_OPTION_MAXBANDWIDTH = 0,
  VURRELAY_OPTION_BUILDPATCH = 9,
  VURRELAY_OPTION_MAXMERGE = 10,
  VURRELAY_OPTION_DIFFCOUNT = 11,
  VURRELAY_OPTION_KEEPCOUNT = 12,
  VURRELAY_OPTION_HTTPSLEVEL = 15,
  VURRELAY_OPTION_FILE_TYPE_BLACKLIST = 22,
  VURRELAY_OPTION_ENABLE_CHECK_FILE_TYPE_BLACKLIST = 23
};

/* Opaque per-repository context. */
typedef struct VURRELAY_ContextRec* VURRELAY_Context;

/* --------------------------------------------------------------- functions */

/* Starts the library; reserved must be null. Calls nest; always succeeds. */
VURRELAY_API VURRELAY_Status VURRELAY_Startup(void* reserved);

/* Ends one VURRELAY_Startup. Contexts stay usable; nothing is enforced. */
VURRELAY_API VURRELAY_Status VURRELAY_Shutdown(void);

/* Fills major, minor, build and revision of the library's release. */
VURRELAY_API VURRELAY_Status VURRELAY_GetVersion(VUR_Version* version);

/* Writes the status's text, at most VURRELAY_STATUS_TEXT_MAX characters plus
 * NUL, into buffer (which must have room for 64 wide characters). An unknown
 * status gets "unknown status". Returns VURRELAY_STATUS_SUCCESS, or
 * VURRELAY_STATUS_INVALID_ARGUMENT for a null buffer. */
VURRELAY_API VURRELAY_Status VURRELAY_GetStatusMessage(wchar_t* buffer, VURRELAY_Status status);

/* Creates a context on the repository directory (an absolute or relative path,
 * or a "file://" URL), creating the directory (and its parents) when missing.
 * Fails with VURRELAY_STATUS_NOT_A_REPOSITORY when the path exists and is not a
 * directory, VURRELAY_STATUS_IO_ERROR when it cannot be created,
 * VURRELAY_STATUS_INVALID_ARGUMENT for null arguments or an empty path. On
 * failure *context is set to null. */
VURRELAY_API VURRELAY_Status VURRELAY_CreateContext(VURRELAY_Context* context,
                                                    const wchar_t* repository);

/* Releases a context (null is accepted). */
VURRELAY_API VURRELAY_Status VURRELAY_DestroyContext(VURRELAY_Context context);

/* Sets an integer or boolean option (see the option ids). Any id is accepted
 * and kept; VURRELAY_STATUS_INVALID_ARGUMENT only for a null context. */
VURRELAY_API VURRELAY_Status VURRELAY_SetOption(VURRELAY_Context context, int option,
                                                int64_t value);

/* Sets a string option; the text is copied (null counts as empty). */
VURRELAY_API VURRELAY_Status VURRELAY_SetStringOption(VURRELAY_Context context, int option,
                                                      const wchar_t* value);

/* Subscribes callback (with user passed back) to one event type of this
 * context, replacing an earlier subscription of that type; a null callback
 * unsubscribes. */
VURRELAY_API VURRELAY_Status VURRELAY_SubscribeEvent(VURRELAY_Context context,
                                                     VURRELAY_EventType type,
                                                     VURRELAY_EventCallback callback, void* user);

/* Lists what the sources offer for the products. A requested product is
 * matched on klass and type, and on language, platform, region and oem unless
 * the request has -1 there; the first source in order that offers it answers
 * with its catalogue entry and its components (all of them, or those whose
 * klass and type match the request's component list). With no sources
 * (null/0) the repository's own catalogue answers. A product nobody offers is
 * left out, which is no failure. On success *information gets a record (owned
 * by the library until VURRELAY_DestroyData; productCount may be 0). Fails with
 * VURRELAY_STATUS_NOT_FOUND when a source directory or its catalogue is
 * missing, VURRELAY_STATUS_BAD_CATALOG when a catalogue is malformed,
 * VURRELAY_STATUS_UNSAFE_SOURCE when a catalogue leaves its source or is no
 * regular file, and with the status of the last catalogue refused by a rule
 * of "Trust" above (VURRELAY_STATUS_UNSIGNED_CATALOG, _OLD_CATALOG,
 * _EXPIRED_CATALOG), or of the last network source whose catalogue could not
 * be fetched (see "Network sources"), when no accepted source offers a
 * requested product. On failure *information is null. */
VURRELAY_API VURRELAY_Status VURRELAY_GetInformation(
    VURRELAY_Context context, const VURRELAY_Product* products, uint64_t productCount,
    const VURRELAY_Source* sources, uint64_t sourceCount, VURRELAY_Information** information);

/* Selects as VURRELAY_GetInformation does, then copies each selected
 * component's package into "<repository>/packages/" (through a temporary name
 * and a rename, so no damaged package ever has its final name), replacing an
 * older package of the same component, and rewrites the repository's
 * "catalog.txt" and "server.ini". A package keeps its file name unless the
 * repository holds another component under that name; then the component's
 * identity "c<klass>t<type>l<language>p<platform>r<region>o<oem>_" is put in
 * front of it. Sends per package "downloadbegin",
 * "progress" and "downloadend" ("removebegin" / "removefailed" around the
 * deletion of a replaced package), and "download" once at the end. An empty
 * product list copies nothing and succeeds. maxbandwidth limits the copy rate.
 * Holds the repository's lock while it touches the repository. A selected
 * package that leaves its source or is no regular file gives
 * VURRELAY_STATUS_UNSAFE_SOURCE, before anything is copied;
 * VURRELAY_STATUS_NOT_A_REPOSITORY when "packages" or "catalog.txt" of the
 * repository is a symbolic link. A package refused by a rule of "Trust"
 * above (VURRELAY_STATUS_PACKAGE_MISMATCH, _PACKAGE_UNLISTED, _BLACKLISTED,
 * _BAD_PACKAGE while the blacklist is on) is taken from the next source
 * offering the component; with none left the copy stops with that status
 * (packages finished before stay and are recorded); so does a failed fetch
 * of a network source's package (see "Network sources"). Raises the serials the
 * repository holds for the accepted catalogues. On success
 * *information describes what was selected, as VURRELAY_GetInformation does.
 * VURRELAY_STATUS_CANCELLED when a callback answered 0; packages finished
 * before that stay and are recorded. */
VURRELAY_API VURRELAY_Status VURRELAY_Duplicate(
    VURRELAY_Context context, const VURRELAY_Product* products, uint64_t productCount,
    const VURRELAY_Source* sources, uint64_t sourceCount, VURRELAY_Information** information);

/* Extracts the package of the repository's component matching component
 * (klass and type, and language, platform, region and oem unless -1 in the
 * request; the version is not compared) into the destination directory,
 * created when missing. VURRELAY_STATUS_NOT_FOUND when the repository holds no
 * such component; VURRELAY_STATUS_UNSAFE_ENTRY when an entry would land
 * outside the destination: an entry name with a ".." part (found before
 * anything is written), or an existing symbolic link inside the destination
 * on an entry's way. Names starting with "/" are taken relative to the
 * destination, and no entry ever becomes a symbolic link: a link entry is
 * written as a plain file holding the link's text. Each file appears under
 * its name only once complete and verified. VURRELAY_STATUS_BAD_PACKAGE when
 * the archive cannot be read. */
VURRELAY_API VURRELAY_Status VURRELAY_ExportComponent(VURRELAY_Context context,
                                                      const wchar_t* destination,
                                                      VURRELAY_EntityItem component);

/* Releases a record from VURRELAY_GetInformation or VURRELAY_Duplicate (null
 * is accepted). */
VURRELAY_API VURRELAY_Status VURRELAY_DestroyData(VURRELAY_Information* information);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layouts are an interface; stop the build if a compiler disagrees. */
#if defined(__cplusplus)
#define VURRELAY_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VURRELAY_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#if defined(__x86_64__) || defined(_LP64)
VURRELAY_ASSERT(sizeof(VUR_Version) == 32, "VUR_Version is 32 bytes");
VURRELAY_ASSERT(sizeof(VURRELAY_EntityItem) == 56, "VURRELAY_EntityItem is 56 bytes");
VURRELAY_ASSERT(offsetof(VURRELAY_EntityItem, version) == 24, "version at 24");
VURRELAY_ASSERT(sizeof(VURRELAY_Product) == 72, "VURRELAY_Product is 72 bytes");
VURRELAY_ASSERT(offsetof(VURRELAY_Product, components) == 56, "components at 56");
VURRELAY_ASSERT(offsetof(VURRELAY_Product, componentCount) == 64, "componentCount at 64");
VURRELAY_ASSERT(sizeof(VURRELAY_Information) == 16, "VURRELAY_Information is 16 bytes");
VURRELAY_ASSERT(sizeof(VURRELAY_Source) == 32, "VURRELAY_Source is 32 bytes");
VURRELAY_ASSERT(offsetof(VURRELAY_Source, proxy) == 24, "proxy at 24");
VURRELAY_ASSERT(sizeof(VURRELAY_Proxy) == 40, "VURRELAY_Proxy is 40 bytes");
VURRELAY_ASSERT(offsetof(VURRELAY_Proxy, host) == 8, "host at 8");
VURRELAY_ASSERT(offsetof(VURRELAY_Proxy, port) == 16, "port at 16");
VURRELAY_ASSERT(offsetof(VURRELAY_Proxy, user) == 24, "user at 24");
VURRELAY_ASSERT(offsetof(VURRELAY_Proxy, password) == 32, "password at 32");
VURRELAY_ASSERT(sizeof(VURRELAY_EventMessage) == 24, "VURRELAY_EventMessage is 24 bytes");
VURRELAY_ASSERT(offsetof(VURRELAY_EventMessage, total) == 8, "total at 8");
VURRELAY_ASSERT(offsetof(VURRELAY_EventMessage, finished) == 16, "finished at 16");
VURRELAY_ASSERT(sizeof(wchar_t) == 4, "wide characters are 4 bytes");
#endif
#undef VURRELAY_ASSERT

#endif /* VURRELAY_H */
